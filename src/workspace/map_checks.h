#pragma once

#include "checks/check_marks.h"
#include "checks/dependency_map.h"
#include "checks/service_check.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>
#include <vector>

class ComputerNode;
class OutageWatch;
class QUndoStack;
class QWidget;
class ServiceChecker;
struct DownCounts;
struct OutageNotice;

// The service checks and parents of the map's nodes, stored in `.services`
// beside `.data`: what they are, running them, and what the map shows of
// them (marks, tooltip lines, grouped outage notices). Nodes are known by
// their id; a node taken off the map (deleted, kept for undo) keeps its
// checks and parent but runs nothing until it comes back.
class MapChecks : public QObject {
    Q_OBJECT
public:
    MapChecks(QWidget* window, QUndoStack* undo_stack);
    ~MapChecks() override;

    // The node is on the map (made, loaded, or brought back by undo).
    void node_added(ComputerNode* node);

    // After the profile's nodes are on the map; a damaged file is told once.
    void load(const QString& profile_dir, const QList<ComputerNode*>& nodes);
    void save(const QString& profile_dir, const QList<ComputerNode*>& nodes) const;
    bool unsaved(const QString& profile_dir, const QList<ComputerNode*>& nodes) const;
    // Forgets every node, check and parent (the map is cleared).
    void clear();

    // Any check or parent on the map: then outages are told grouped.
    bool active() const;

    // Menu entries.
    void edit_services(ComputerNode* node);
    void add_service_to(const QList<ComputerNode*>& nodes);
    void choose_parent(ComputerNode* node, const QList<ComputerNode*>& all);
    void assign_by_links(ComputerNode* root, const QList<ComputerNode*>& all);

    // Undoable edits: the node's checks replaced as a whole; parents.
    void set_checks(ComputerNode* node, const std::vector<ServiceCheck>& checks);
    void set_parent(ComputerNode* node, ComputerNode* parent);  // nullptr clears
    std::vector<ServiceCheck> checks_of(const ComputerNode* node) const;
    ComputerNode* parent_of(const ComputerNode* node) const;

    // What the map shows of a node.
    NodeCheckSummary summary(const ComputerNode* node) const;
    QStringList tooltip_lines(const ComputerNode* node) const;
    // The down ancestor the node is down behind, when it is.
    ComputerNode* down_cause(const ComputerNode* node) const;

    ServiceChecker* checker;
    DependencyMap deps;
    OutageWatch* outages;

Q_SIGNALS:
    // The node's marks or tooltip may have changed.
    void node_changed(ComputerNode* node);
    void notice(const OutageNotice& notice);
    void counts_changed(const DownCounts& counts);
    // A state change of a check, for the history.
    void check_changed(ComputerNode* node, const QString& title, const CheckResult& result);

private:
    struct Entry {
        ComputerNode* node = nullptr;
        bool on_map = false;
        std::optional<bool> red;  // as last told to the outage watch
        std::vector<ServiceCheck> checks;
        std::vector<quint64> ids;  // running, in `checks` order
    };
    void _start(Entry& e);
    void _stop(Entry& e);
    void _node_gone(ComputerNode* node);
    void _status(ComputerNode* node);
    void _result(const CheckResult& result);
    void _refresh_behind();
    void _push_parents(const std::vector<ParentChange>& changes, const QString& text);
    QString _name(NodeRef ref) const;

    QWidget* window_;
    QUndoStack* undo_stack_;
    QHash<quint64, Entry> entries_;
    QHash<quint64, quint64> node_of_check_;
};
