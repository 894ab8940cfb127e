#pragma once

// Complete: the meta-object of a signal that carries QList<ComputerNode*>
// needs the class.
#include "map/computer_node.h"

#include <QGraphicsView>
#include <QList>
#include <QPointF>

class NodeLink;

// The map view: wheel zoom under the mouse, middle-button pan, rubber-band
// selection, the right click that asks for the node or link menu, and
// Shift+drag from one node onto another that draws a link (edit lock off).
class MapView : public QGraphicsView {
    Q_OBJECT
public:
    explicit MapView(QGraphicsScene* scene, QWidget* parent = nullptr);

    bool _is_panning = false;
    double _pan_start_x = 0.0;
    double _pan_start_y = 0.0;

Q_SIGNALS:
    // The nodes a right click applies to, and where the menu opens.
    void nodes_context_menu_requested(const QList<ComputerNode*>& nodes, const QPoint& global_pos);
    // A right click on empty map space with no node selected.
    void map_context_menu_requested(const QPoint& global_pos);
    // A left-button drag moved these nodes; `from` holds where each was.
    void nodes_moved(const QList<ComputerNode*>& nodes, const QList<QPointF>& from);
    // A right click on a link.
    void link_context_menu_requested(NodeLink* link, const QPoint& global_pos);
    void link_double_clicked(NodeLink* link);
    // A Shift+drag ended on another node.
    void link_drawn(ComputerNode* from, ComputerNode* to);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;

private:
    ComputerNode* node_at(const QPoint& view_pos) const;
    void end_link_drag();

    // A link being drawn: where it starts and where the mouse is (scene),
    // shown as a dashed line over the map, never as a scene item.
    ComputerNode* link_from_ = nullptr;
    QPointF link_to_;

    // The selected nodes and their positions when the left button went down.
    QList<ComputerNode*> drag_nodes_;
    QList<QPointF> drag_from_;
};
