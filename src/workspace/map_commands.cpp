/*
 * Helpers that put nodes on the map or take them off, the undo and redo shortcuts, and undo
 * commands for node presence, moves, edits, background colour and map picture. NodePresenceCommand
 * owns its nodes and their links while they are off the map; the other commands keep node pointers
 * and apply stored values. attach_nodes and detach_nodes are the paths presence changes go
 * through.
 */
#include "workspace/map_commands.h"

#include "map/node_link.h"
#include "workspace/link_commands.h"
#include "workspace/network_map_app.h"
#include "workspace/node_list_panel.h"

#include <QAction>
#include <QCheckBox>
#include <QGraphicsScene>
#include <QUndoStack>
#include <utility>

void attach_nodes(NetworkMapApp& app, const QList<ComputerNode*>& nodes)
{
    // The Bulk guard spans the whole loop, so the list panel sees all registrations as one batch.
    const NodeListPanel::Bulk bulk(*app.node_list);
    for (ComputerNode* node : nodes) {
        // A probe that was under way when the node left was dropped unseen.
        node->is_pinging = false;
        // Pause and lock come from the current checkboxes, which may have changed while the node
        // was away.
        node->set_global_pause(app.cb_pause->isChecked());
        node->setFlag(QGraphicsItem::ItemIsMovable, !app.cb_lock->isChecked());
        app._register_node(node);
    }
}

void detach_nodes(NetworkMapApp& app, const QList<ComputerNode*>& nodes)
{
    const NodeListPanel::Bulk bulk(*app.node_list);
    for (ComputerNode* node : nodes) {
        // The deleted signal goes out while the node is still in the scene, so listeners such as
        // MapChecks stop its checks before it leaves.
        Q_EMIT node->signals->deleted(node);
        // The list connects again when the node comes back.
        QObject::disconnect(node->signals, nullptr, app.node_list, nullptr);
        // Deselected before removal so the scene's selection no longer holds it.
        node->setSelected(false);
        app.scene->removeItem(node);
    }
}

void install_undo_actions(QWidget* window, QUndoStack* stack)
{
    QAction* undo = stack->createUndoAction(window, QStringLiteral("Отменить"));
    undo->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_Z)});
    QAction* redo = stack->createRedoAction(window, QStringLiteral("Повторить"));
    redo->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
    for (QAction* action : {undo, redo}) {
        // WindowShortcut lets the keys work anywhere in the window; adding the actions to it is
        // what makes them active.
        action->setShortcutContext(Qt::WindowShortcut);
        window->addAction(action);
    }
}

NodePresenceCommand::NodePresenceCommand(NetworkMapApp* app, QList<ComputerNode*> nodes, Kind kind,
                                         const QString& text)
    : QUndoCommand(text), app_(app), nodes_(std::move(nodes)), kind_(kind), present_(true)
{
}

NodePresenceCommand::~NodePresenceCommand()
{
    // Only nodes held off the map belong to the command; present ones belong to the scene. Links
    // go first.
    if (!present_) {
        qDeleteAll(links_);
        qDeleteAll(nodes_);
    }
}

void NodePresenceCommand::set_present(bool present)
{
    if (present_ == present)
        return;
    // Nodes are attached before their links come back, since links need both ends on the map; on
    // removal links are taken while the nodes are still there to be found.
    if (present) {
        attach_nodes(*app_, nodes_);
        restore_links(std::exchange(links_, {}));
    } else {
        links_ = take_links_of(nodes_);
        detach_nodes(*app_, nodes_);
    }
    present_ = present;
}

// For Add, present_ starts true, so the redo run by push does nothing; for Remove it detaches the
// nodes.
void NodePresenceCommand::redo() { set_present(kind_ == Kind::Add); }
void NodePresenceCommand::undo() { set_present(kind_ != Kind::Add); }

MoveNodesCommand::MoveNodesCommand(QList<ComputerNode*> nodes, QList<QPointF> from)
    : QUndoCommand(QStringLiteral("Перемещение узлов")), nodes_(std::move(nodes)), from_(std::move(from))
{
    // The current positions are the ones after the drag, so the first redo sets them again
    // unchanged.
    for (const ComputerNode* node : nodes_)
        to_ << node->pos();
}

void MoveNodesCommand::redo()
{
    for (qsizetype i = 0; i < nodes_.size(); ++i)
        nodes_[i]->setPos(to_[i]);
}

void MoveNodesCommand::undo()
{
    for (qsizetype i = 0; i < nodes_.size(); ++i)
        nodes_[i]->setPos(from_[i]);
}

EditNodesCommand::EditNodesCommand(NetworkMapApp* app, QList<ComputerNode*> nodes, QList<NodeData> before,
                                   QList<NodeData> after, const QString& text)
    : QUndoCommand(text), app_(app), nodes_(std::move(nodes)), before_(std::move(before)), after_(std::move(after))
{
}

void EditNodesCommand::apply(const QList<NodeData>& data)
{
    // data is indexed in parallel with nodes_; the group filter is rebuilt once after all nodes.
    for (qsizetype i = 0; i < nodes_.size(); ++i)
        app_->apply_node_edit(nodes_[i], data[i]);
    app_->update_group_filter_list();
}

void EditNodesCommand::redo()
{
    // Pushed after the edit: the first redo has nothing to do.
    if (!applied_)
        apply(after_);
    applied_ = true;
}

void EditNodesCommand::undo()
{
    apply(before_);
    applied_ = false;
}

BackgroundColorCommand::BackgroundColorCommand(NetworkMapApp* app, const QColor& before, const QColor& after)
    : QUndoCommand(QStringLiteral("Цвет фона")), app_(app), before_(before), after_(after)
{
}

// Push calls redo, so setting the after value again must be harmless.
void BackgroundColorCommand::redo() { app_->set_background_color(after_); }
void BackgroundColorCommand::undo() { app_->set_background_color(before_); }

MapPictureCommand::MapPictureCommand(NetworkMapApp* app, const QString& before, const QString& after)
    : QUndoCommand(QStringLiteral("Карта")), app_(app), before_(before), after_(after)
{
}

void MapPictureCommand::redo() { app_->set_map_picture(after_); }
void MapPictureCommand::undo() { app_->set_map_picture(before_); }
