#pragma once

#include "map/computer_node.h"

#include <QColor>
#include <QList>
#include <QPointF>
#include <QString>
#include <QUndoCommand>

class NetworkMapApp;
class NodeLink;
class QUndoStack;
class QWidget;

// Puts nodes on the map as full nodes (list row, group, pause and lock state,
// pinged when tracked), or takes them off it without destroying them.
void attach_nodes(NetworkMapApp& app, const QList<ComputerNode*>& nodes);
void detach_nodes(NetworkMapApp& app, const QList<ComputerNode*>& nodes);

// "Отменить" (Ctrl+Z) and "Повторить" (Ctrl+Shift+Z, Ctrl+Y) on `window`.
void install_undo_actions(QWidget* window, QUndoStack* stack);

// Undoable edits of the map. A removed node is taken off the map but kept
// alive by its command, so undo brings back the very same node (same id,
// data and position); a command that dies holding a removed node deletes it.

// Adding or removing nodes. Removing happens on the first redo; adding
// assumes the nodes are already on the map when the command is pushed.
// Links of removed nodes go and come back with them.
class NodePresenceCommand : public QUndoCommand {
public:
    enum class Kind { Add, Remove };
    NodePresenceCommand(NetworkMapApp* app, QList<ComputerNode*> nodes, Kind kind, const QString& text);
    ~NodePresenceCommand() override;

    void redo() override;
    void undo() override;

private:
    void set_present(bool present);

    NetworkMapApp* app_;
    QList<ComputerNode*> nodes_;
    QList<NodeLink*> links_;  // taken off the map with the nodes
    Kind kind_;
    bool present_;
};

// One drag of one or several nodes, pushed after the drag: `from` are the
// positions before it, the nodes' current positions the ones after it.
class MoveNodesCommand : public QUndoCommand {
public:
    MoveNodesCommand(QList<ComputerNode*> nodes, QList<QPointF> from);
    void redo() override;
    void undo() override;

private:
    QList<ComputerNode*> nodes_;
    QList<QPointF> from_;
    QList<QPointF> to_;
};

// A node dialog or a bulk edit: the data of each node before and after;
// pushed after the edit was applied.
class EditNodesCommand : public QUndoCommand {
public:
    EditNodesCommand(NetworkMapApp* app, QList<ComputerNode*> nodes, QList<NodeData> before, QList<NodeData> after,
                     const QString& text);
    void redo() override;
    void undo() override;

private:
    void apply(const QList<NodeData>& data);

    NetworkMapApp* app_;
    QList<ComputerNode*> nodes_;
    QList<NodeData> before_;
    QList<NodeData> after_;
    bool applied_ = true;
};

// The scene's background colour.
class BackgroundColorCommand : public QUndoCommand {
public:
    BackgroundColorCommand(NetworkMapApp* app, const QColor& before, const QColor& after);
    void redo() override;
    void undo() override;

private:
    NetworkMapApp* app_;
    QColor before_;
    QColor after_;
};

// The map picture (an empty path: no picture).
class MapPictureCommand : public QUndoCommand {
public:
    MapPictureCommand(NetworkMapApp* app, const QString& before, const QString& after);
    void redo() override;
    void undo() override;

private:
    NetworkMapApp* app_;
    QString before_;
    QString after_;
};
