#pragma once

#include <QGraphicsView>

// The map view on the main window's scene.
class MapView : public QGraphicsView {
    Q_OBJECT
public:
    explicit MapView(QGraphicsScene* scene, QWidget* parent = nullptr);
};
