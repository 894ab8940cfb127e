#pragma once

#include <QBrush>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <map>
#include <optional>
#include <string>

class ComputerNode;
class QComboBox;
class QGraphicsScene;
class QListWidget;
class QLineEdit;
class QListWidgetItem;
class QPushButton;

// The side bar beside the map: group filter, "Выделить все" and the node
// list, kept in step with the scene's nodes and its selection.
//
// Large maps: every selection sync is one model update and one pass over the
// selection, and bulk operations (profile load, bulk delete) suspend the
// sync, the row removals and the filter refresh until they end.
class NodeListPanel : public QWidget {
    Q_OBJECT
public:
    NodeListPanel(QGraphicsScene* scene, QWidget* parent);

    // While one lives, the panel collects instead of reacting; the work is
    // done once when the outermost one ends.
    class Bulk {
    public:
        explicit Bulk(NodeListPanel& panel);
        ~Bulk();
        Bulk(const Bulk&) = delete;
        Bulk& operator=(const Bulk&) = delete;

    private:
        NodeListPanel& panel_;
    };

    void _register_node(ComputerNode* node);
    void update_sidebar_node(ComputerNode* node);
    void on_node_data_changed(ComputerNode* node);
    void remove_sidebar_node(ComputerNode* node);
    QStringList get_all_groups() const;
    void update_group_filter_list();
    void on_group_filter_changed(const QString& group_name);
    void select_all_visible();
    // The search field: rows and nodes whose name or address holds the text
    // (case ignored) stay shown, together with the group filter.
    void on_search_changed(const QString& text);
    // Enter in the search field: selects the first shown row alone.
    void choose_first_match();
    void sync_selection_to_scene();
    void sync_selection_to_list();
    ComputerNode* _get_node_by_id(quint64 node_id) const;

    // Nodes of the selected rows, in list order.
    QList<ComputerNode*> selected_nodes() const;
    // Every registered node still alive.
    const QHash<quint64, ComputerNode*>& live_nodes() const { return nodes_by_id_; }
    // Forgets every node and row (the scene is cleared by the caller).
    void clear();

    QLineEdit* search_edit;
    QComboBox* group_combo;
    QPushButton* btn_select_all;
    QListWidget* sidebar;
    QHash<quint64, QListWidgetItem*> node_items;
    bool _syncing_selection = false;

Q_SIGNALS:
    // The user picked this node from the search: show it on the map.
    void node_chosen(ComputerNode* node);

private:
    bool matches_search(const ComputerNode* node) const;
    void end_bulk();
    // What a row shows besides its status icon.
    struct RowLook {
        QString text;
        QString tool_tip;
        QBrush foreground;
    };
    static RowLook row_look(const ComputerNode* node);
    void refresh_row(ComputerNode* node, QListWidgetItem* row) const;
    bool shown_by_filter(const ComputerNode* node) const;
    void set_shown(ComputerNode* node, QListWidgetItem* row, bool shown);
    void count_group(quint64 id, const QString& group);
    void uncount_group(quint64 id);
    bool filter_matches_groups() const;
    void settle_filter_during_bulk();
    void remove_rows(const QSet<QListWidgetItem*>& rows);

    QGraphicsScene* scene_;
    QString search_text_;
    QHash<quint64, ComputerNode*> nodes_by_id_;
    QHash<quint64, QString> counted_group_;
    std::map<std::string, int> group_counts_;  // UTF-8 keys: code point order
    quint64 groups_version_ = 0;                // bumped when a group appears or goes
    quint64 filter_version_ = 0;                // groups_version_ the filter last matched
    std::optional<double> node_scale_;

    int bulk_depth_ = 0;
    bool bulk_groups_dirty_ = false;
    bool bulk_filter_settled_ = false;
    bool bulk_filter_reset_ = false;
    bool bulk_sync_to_list_ = false;
    bool bulk_sync_to_scene_ = false;
    QSet<QListWidgetItem*> bulk_removed_rows_;
};
