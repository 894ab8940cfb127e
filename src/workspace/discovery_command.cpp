/*
 * Records the nodes, links and link edits of one discovery as an undo step whose work is already
 * done when it is pushed. present_ starts true, so the first redo from the push does nothing; undo
 * reverts edits, then detaches links and then nodes, and redo restores them in the opposite order.
 */
#include "workspace/discovery_command.h"

#include "map/computer_node.h"
#include "map/node_link.h"
#include "workspace/map_commands.h"

DiscoveryCommand::DiscoveryCommand(NetworkMapApp* app, const QString& text) : QUndoCommand(text), app_(app) {}

DiscoveryCommand::~DiscoveryCommand()
{
    if (!present_) {
        // Off the map after an undo, the command owns the added objects and deletes them.
        qDeleteAll(links_);
        qDeleteAll(nodes_);
    }
}

void DiscoveryCommand::added_nodes(const QList<ComputerNode*>& nodes) { nodes_ << nodes; }
void DiscoveryCommand::added_link(NodeLink* link) { links_ << link; }

void DiscoveryCommand::changed_link(NodeLink* link, const LinkPorts& ports_before, const QString& label_before)
{
    // The after-state is read from the link now, so this must be called once the change is
    // applied.
    changes_.append({link, ports_before, link->ports(), label_before, link->label()});
}

void DiscoveryCommand::redo()
{
    if (present_)
        return;  // the first push: already on the map
    attach_nodes(*app_, nodes_);
    for (NodeLink* link : std::as_const(links_))
        link->attach();
    for (const Change& c : std::as_const(changes_)) {
        c.link->set_ports(c.ports_after);
        c.link->set_label(c.label_after);
    }
    present_ = true;
}

void DiscoveryCommand::undo()
{
    if (!present_)
        return;
    // Reversed so a link edited twice ends at its earliest before-state.
    for (auto it = changes_.crbegin(); it != changes_.crend(); ++it) {
        it->link->set_ports(it->ports_before);
        it->link->set_label(it->label_before);
    }
    for (NodeLink* link : std::as_const(links_))
        link->detach();
    detach_nodes(*app_, nodes_);
    present_ = false;
}
