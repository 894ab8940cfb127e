/*
 * Adds the map's mouse handling on top of QGraphicsView and turns gestures into signals rather
 * than edits. Three modes share the mouse handlers. Middle-button panning keeps _is_panning and
 * the last cursor position. A Shift+left link drag keeps link_from_ and link_to_ and is drawn in
 * drawForeground. An ordinary left press records the selected nodes and their positions so the
 * release can report a move. Press starts a mode, move follows it and release ends it; each
 * handler tests its special cases before falling back to the base class. Right clicks and double
 * clicks choose a link, node or empty-map signal by the item under the cursor.
 */
#include "workspace/map_view.h"

#include "map/computer_node.h"
#include "map/node_link.h"

#include <QContextMenuEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>
#include <utility>

MapView::MapView(QGraphicsScene* scene, QWidget* parent) : QGraphicsView(scene, parent)
{
    setRenderHint(QPainter::Antialiasing);
    setDragMode(QGraphicsView::RubberBandDrag);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
}

void MapView::wheelEvent(QWheelEvent* event)
{
    // Each step multiplies the scale by 1.15 or by 1/1.15 ≈ 0.87, so one step in and one step out
    // return to the same zoom. A zero vertical delta, as from a horizontal wheel, counts as
    // zooming out.
    constexpr double kZoom = 1.15;
    const double factor = event->angleDelta().y() > 0 ? kZoom : 1.0 / kZoom;
    scale(factor, factor);
    event->accept();
}

void MapView::mousePressEvent(QMouseEvent* event)
{
    // Panning keeps the position of the latest event rather than of the press, and each move
    // scrolls by the difference since then.
    if (event->button() == Qt::MiddleButton) {
        _is_panning = true;
        _pan_start_x = event->position().x();
        _pan_start_y = event->position().y();
        setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    // Only a movable node starts a link. With the edit lock on, nodes are not movable, so
    // Shift+click falls through to the ordinary selection below.
    if (event->button() == Qt::LeftButton && (event->modifiers() & Qt::ShiftModifier) && scene()) {
        ComputerNode* from = node_at(event->pos());
        if (from && (from->flags() & QGraphicsItem::ItemIsMovable)) {
            link_from_ = from;
            link_to_ = mapToScene(event->pos());
            setCursor(Qt::CrossCursor);
            viewport()->update();
            event->accept();
            return;
        }
    }
    // The base class runs first, so the selection already reflects this click when the starting
    // positions are recorded.
    QGraphicsView::mousePressEvent(event);
    drag_nodes_.clear();
    drag_from_.clear();
    // The lists are cleared on every press that gets this far, so a press with another button
    // leaves nothing to compare on release.
    if (event->button() == Qt::LeftButton && scene()) {
        for (QGraphicsItem* item : scene()->selectedItems()) {
            if (ComputerNode* node = node_cast(item)) {
                drag_nodes_ << node;
                drag_from_ << node->pos();
            }
        }
    }
}

void MapView::mouseMoveEvent(QMouseEvent* event)
{
    // While a link is being drawn, moves only update the end of the dashed line and are not passed
    // to the scene.
    if (link_from_) {
        link_to_ = mapToScene(event->pos());
        viewport()->update();
        event->accept();
        return;
    }
    if (!_is_panning) {
        QGraphicsView::mouseMoveEvent(event);
        return;
    }
    const double dx = event->position().x() - _pan_start_x;
    const double dy = event->position().y() - _pan_start_y;
    // Scrolling against the mouse delta makes the map follow the cursor: a 30-pixel drag to the
    // right lowers the horizontal value by 30. The cast drops fractions of a pixel.
    horizontalScrollBar()->setValue(static_cast<int>(horizontalScrollBar()->value() - dx));
    verticalScrollBar()->setValue(static_cast<int>(verticalScrollBar()->value() - dy));
    _pan_start_x = event->position().x();
    _pan_start_y = event->position().y();
    event->accept();
}

void MapView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::MiddleButton) {
        _is_panning = false;
        setCursor(Qt::ArrowCursor);
        event->accept();
        return;
    }
    // The link drag ends on the left release whatever is under the cursor. The signal is sent only
    // over a different node, so a release on empty space or on the start node draws nothing.
    if (link_from_ && event->button() == Qt::LeftButton) {
        ComputerNode* from = link_from_;
        ComputerNode* to = node_at(event->pos());
        // The drag state is reset before the signal, so a handler that opens a dialog finds no
        // dashed line left on the view.
        end_link_drag();
        event->accept();
        if (to && to != from)
            Q_EMIT link_drawn(from, to);
        return;
    }
    QGraphicsView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    bool moved = false;
    // The loop stops at the first node whose position differs. Both lists were filled together, so
    // index i names the same node in each.
    for (qsizetype i = 0; i < drag_nodes_.size() && !moved; ++i)
        moved = drag_nodes_[i]->pos() != drag_from_[i];
    // Both lists are emptied before the signal, so a later release without a fresh press cannot
    // report the same move again.
    const QList<ComputerNode*> nodes = std::exchange(drag_nodes_, {});
    const QList<QPointF> from = std::exchange(drag_from_, {});
    if (moved)
        Q_EMIT nodes_moved(nodes, from);
}

// items() returns items topmost first, so this gives the topmost node under the point and skips
// anything above it that is not a node.
ComputerNode* MapView::node_at(const QPoint& view_pos) const
{
    for (QGraphicsItem* item : items(view_pos))
        if (ComputerNode* node = node_cast(item))
            return node;
    return nullptr;
}

void MapView::end_link_drag()
{
    link_from_ = nullptr;
    unsetCursor();
    viewport()->update();
}

void MapView::drawForeground(QPainter* painter, const QRectF& rect)
{
    QGraphicsView::drawForeground(painter, rect);
    if (!link_from_)
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(QColor(0, 120, 215), 2, Qt::DashLine));
    // The node position and link_to_ are both scene coordinates, the same space the foreground
    // painter draws in.
    painter->drawLine(link_from_->pos(), link_to_);
}

void MapView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // itemAt takes only the topmost item, so a link covered by a node does not react. Other
    // buttons and other items go to the base class.
    if (NodeLink* link = link_cast(itemAt(event->pos())); link && event->button() == Qt::LeftButton) {
        event->accept();
        Q_EMIT link_double_clicked(link);
        return;
    }
    QGraphicsView::mouseDoubleClickEvent(event);
}

void MapView::contextMenuEvent(QContextMenuEvent* event)
{
    // A link under the cursor takes precedence and leaves the node selection untouched.
    if (NodeLink* link = link_cast(itemAt(event->pos()))) {
        Q_EMIT link_context_menu_requested(link, event->globalPos());
        return;
    }
    ComputerNode* under = node_cast(itemAt(event->pos()));
    QList<ComputerNode*> nodes;
    for (QGraphicsItem* item : scene()->selectedItems())
        if (ComputerNode* node = node_cast(item))
            nodes.append(node);
    // A right click on an unselected node replaces the selection with that node alone, so the menu
    // acts only on what was clicked. A right click on a selected node keeps the whole selection.
    if (under && !under->isSelected()) {
        scene()->clearSelection();
        under->setSelected(true);
        nodes = {under};
    }
    // With no node involved, the base class offers the event to the scene items first. The map
    // menu is requested only if none of them accepts it.
    if (nodes.isEmpty()) {
        QGraphicsView::contextMenuEvent(event);
        if (!event->isAccepted())
            Q_EMIT map_context_menu_requested(event->globalPos());
        return;
    }
    Q_EMIT nodes_context_menu_requested(nodes, event->globalPos());
}
