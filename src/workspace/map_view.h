#pragma once

#include <QGraphicsView>
#include <QList>
#include <QPointF>

class ComputerNode;

// The map view: wheel zoom under the mouse, middle-button pan, rubber-band
// selection, and the right click that asks for the node menu.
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

protected:
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The selected nodes and their positions when the left button went down.
    QList<ComputerNode*> drag_nodes_;
    QList<QPointF> drag_from_;
};
