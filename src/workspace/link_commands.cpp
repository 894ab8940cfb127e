/*
 * Undo commands for adding, removing, relabelling and re-porting a single link, plus helpers that
 * detach and reattach all links of a set of nodes. A presence command owns its link while the link
 * is off the map and deletes it when the command is destroyed.
 */
#include "workspace/link_commands.h"

#include "map/computer_node.h"
#include "map/node_link.h"

#include <QSet>
#include <utility>

QList<NodeLink*> take_links_of(const QList<ComputerNode*>& nodes)
{
    QList<NodeLink*> taken;
    // A link between two nodes of the list shows up twice; the set keeps one copy.
    QSet<NodeLink*> seen;
    for (const ComputerNode* node : nodes) {
        for (NodeLink* link : node->links()) {
            if (!seen.contains(link)) {
                seen.insert(link);
                taken.append(link);
            }
        }
    }
    // Detaching only after the scan leaves each node's links untouched while they are walked.
    for (NodeLink* link : std::as_const(taken))
        link->detach();
    return taken;
}

void restore_links(const QList<NodeLink*>& links)
{
    for (NodeLink* link : links)
        link->attach();
}

LinkPresenceCommand::LinkPresenceCommand(NodeLink* link, Kind kind)
    : QUndoCommand(kind == Kind::Add ? QStringLiteral("Соединение узлов") : QStringLiteral("Удаление связи")),
      link_(link), kind_(kind)
{
}

LinkPresenceCommand::~LinkPresenceCommand()
{
    if (!present_)
        delete link_;
}

void LinkPresenceCommand::set_present(bool present)
{
    // Repeating the current state does nothing, so a second redo or undo neither attaches nor
    // detaches again.
    if (present_ == present)
        return;
    if (present)
        link_->attach();
    else
        link_->detach();
    present_ = present;
}

// An Add link is present after redo and absent after undo; a removal is the reverse.
void LinkPresenceCommand::redo() { set_present(kind_ == Kind::Add); }
void LinkPresenceCommand::undo() { set_present(kind_ != Kind::Add); }

LinkLabelCommand::LinkLabelCommand(NodeLink* link, const QString& before, const QString& after)
    : QUndoCommand(QStringLiteral("Подпись связи")), link_(link), before_(before), after_(after)
{
}

void LinkLabelCommand::redo() { link_->set_label(after_); }
void LinkLabelCommand::undo() { link_->set_label(before_); }

LinkPortsCommand::LinkPortsCommand(NodeLink* link, const LinkPorts& before, const LinkPorts& after)
    : QUndoCommand(QStringLiteral("Интерфейсы связи")), link_(link), before_(before), after_(after)
{
}

void LinkPortsCommand::redo() { link_->set_ports(after_); }
void LinkPortsCommand::undo() { link_->set_ports(before_); }
