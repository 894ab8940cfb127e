#pragma once

#include "map/link_ports.h"

#include <QList>
#include <QString>
#include <QUndoCommand>

class ComputerNode;
class NetworkMapApp;
class NodeLink;

// What one link discovery changed, as one undo step: the nodes and links it
// added and the ports (and labels) it gave links already on the map. Each
// change is made on the map first and then recorded; the push finds them
// made. A command that dies with its additions off the map deletes them.
class DiscoveryCommand : public QUndoCommand {
public:
    DiscoveryCommand(NetworkMapApp* app, const QString& text);
    ~DiscoveryCommand() override;

    void added_nodes(const QList<ComputerNode*>& nodes);
    void added_link(NodeLink* link);
    // Before the change: the link's ports and label as they were.
    void changed_link(NodeLink* link, const LinkPorts& ports_before, const QString& label_before);
    bool empty() const { return nodes_.isEmpty() && links_.isEmpty() && changes_.isEmpty(); }

    void redo() override;
    void undo() override;

private:
    struct Change {
        NodeLink* link;
        LinkPorts ports_before, ports_after;
        QString label_before, label_after;
    };

    NetworkMapApp* app_;
    QList<ComputerNode*> nodes_;
    QList<NodeLink*> links_;
    QList<Change> changes_;
    bool present_ = true;
};
