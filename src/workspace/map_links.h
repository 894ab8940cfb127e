#pragma once

#include "map/scene_links.h"

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <vector>

class ComputerNode;
class MapView;
class NodeLink;
class QPoint;
class QUndoStack;
class QWidget;

// The links of the map as the user works with them: drawing (node menu or
// Shift+drag in the view), the link menu, labels and undo steps; the file
// and the lookups are the map's own (map/scene_links.h).
class MapLinks : public QObject {
    Q_OBJECT
public:
    MapLinks(MapView* view, QUndoStack* undo_stack, QWidget* window);

    static NodeLink* link_between(const ComputerNode* a, const ComputerNode* b) { return ::link_between(a, b); }
    static bool can_connect(const ComputerNode* a, const ComputerNode* b) { return ::can_connect(a, b); }

    // Each is one undo step. connect_nodes gives nullptr (and does nothing)
    // for a node and itself or a pair already joined.
    NodeLink* connect_nodes(ComputerNode* a, ComputerNode* b);
    void remove_link(NodeLink* link);
    void set_label(NodeLink* link, const QString& label);

    // "Подпись…": asks for the label.
    void edit_label(NodeLink* link);
    void show_link_menu(NodeLink* link, const QPoint& global_pos);
    // An entry of the link menu that another part of the window answers
    // (shown after "Подпись…", in the order added).
    void add_menu_entry(const QString& text, std::function<void(NodeLink*)> action);

    // load_links, with a damaged file reported once; the map stays loaded
    // without links.
    void load(const QString& profile_dir, const QList<ComputerNode*>& nodes, const QByteArray& data);
    void save(const QString& profile_dir, const QList<ComputerNode*>& nodes, const QByteArray& data) const
    {
        save_links(profile_dir, nodes, data);
    }
    bool unsaved(const QString& profile_dir, const QList<ComputerNode*>& nodes) const
    {
        return links_unsaved(profile_dir, nodes);
    }

private:
    struct MenuEntry {
        QString text;
        std::function<void(NodeLink*)> action;
    };
    std::vector<MenuEntry> menu_entries_;
    MapView* view_;
    QUndoStack* undo_stack_;
    QWidget* window_;
};
