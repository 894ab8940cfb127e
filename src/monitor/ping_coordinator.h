#pragma once

#include <QObject>

class QGraphicsScene;
class QThreadPool;
class QTimer;

// Schedules ping probes for the tracked nodes of a scene.
class PingCoordinator : public QObject {
    Q_OBJECT
public:
    explicit PingCoordinator(QGraphicsScene* scene, int max_threads = 10, QObject* parent = nullptr);

    void start(int tick_ms = 200);
    void stop();

    QGraphicsScene* scene;
    QTimer* timer;
    QThreadPool* pool;

private:
    void _process_queue();
};
