#include "workspace/map_view.h"

#include "workspace/computer_node.h"

#include <QContextMenuEvent>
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
    constexpr double kZoom = 1.15;
    const double factor = event->angleDelta().y() > 0 ? kZoom : 1.0 / kZoom;
    scale(factor, factor);
    event->accept();
}

void MapView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::MiddleButton) {
        _is_panning = true;
        _pan_start_x = event->position().x();
        _pan_start_y = event->position().y();
        setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    QGraphicsView::mousePressEvent(event);
    drag_nodes_.clear();
    drag_from_.clear();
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
    if (!_is_panning) {
        QGraphicsView::mouseMoveEvent(event);
        return;
    }
    const double dx = event->position().x() - _pan_start_x;
    const double dy = event->position().y() - _pan_start_y;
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
    QGraphicsView::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    bool moved = false;
    for (qsizetype i = 0; i < drag_nodes_.size() && !moved; ++i)
        moved = drag_nodes_[i]->pos() != drag_from_[i];
    const QList<ComputerNode*> nodes = std::exchange(drag_nodes_, {});
    const QList<QPointF> from = std::exchange(drag_from_, {});
    if (moved)
        Q_EMIT nodes_moved(nodes, from);
}

void MapView::contextMenuEvent(QContextMenuEvent* event)
{
    ComputerNode* under = node_cast(itemAt(event->pos()));
    QList<ComputerNode*> nodes;
    for (QGraphicsItem* item : scene()->selectedItems())
        if (ComputerNode* node = node_cast(item))
            nodes.append(node);
    if (under && !under->isSelected()) {
        scene()->clearSelection();
        under->setSelected(true);
        nodes = {under};
    }
    if (nodes.isEmpty()) {
        QGraphicsView::contextMenuEvent(event);
        if (!event->isAccepted())
            Q_EMIT map_context_menu_requested(event->globalPos());
        return;
    }
    Q_EMIT nodes_context_menu_requested(nodes, event->globalPos());
}
