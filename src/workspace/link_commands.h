#pragma once

#include "map/link_ports.h"

#include <QList>
#include <QString>
#include <QUndoCommand>

class ComputerNode;
class NodeLink;

// Takes every link that ends at one of these nodes off the map and hands
// them over (a node deletion keeps them for its undo); restore_links puts
// them back once their ends are on the map again.
QList<NodeLink*> take_links_of(const QList<ComputerNode*>& nodes);
void restore_links(const QList<NodeLink*>& links);

// Drawing or deleting one link. Adding assumes the link is already on the
// map when the command is pushed; removing happens on the first redo. A
// command that dies holding a link off the map deletes it.
class LinkPresenceCommand : public QUndoCommand {
public:
    enum class Kind { Add, Remove };
    LinkPresenceCommand(NodeLink* link, Kind kind);
    ~LinkPresenceCommand() override;

    void redo() override;
    void undo() override;

private:
    void set_present(bool present);

    NodeLink* link_;
    Kind kind_;
    bool present_ = true;
};

// A link's label; pushed after the label was set.
class LinkLabelCommand : public QUndoCommand {
public:
    LinkLabelCommand(NodeLink* link, const QString& before, const QString& after);
    void redo() override;
    void undo() override;

private:
    NodeLink* link_;
    QString before_;
    QString after_;
};

// A link's ports (the interfaces its traffic is read from); pushed after
// they were set.
class LinkPortsCommand : public QUndoCommand {
public:
    LinkPortsCommand(NodeLink* link, const LinkPorts& before, const LinkPorts& after);
    void redo() override;
    void undo() override;

private:
    NodeLink* link_;
    LinkPorts before_;
    LinkPorts after_;
};
