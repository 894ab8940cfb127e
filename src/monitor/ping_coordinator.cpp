#include "monitor/ping_coordinator.h"

#include <QThreadPool>
#include <QTimer>

PingCoordinator::PingCoordinator(QGraphicsScene* scene_, int max_threads, QObject* parent)
    : QObject(parent), scene(scene_), timer(new QTimer(this)), pool(QThreadPool::globalInstance())
{
    connect(timer, &QTimer::timeout, this, &PingCoordinator::_process_queue);
    pool->setMaxThreadCount(max_threads);
}

void PingCoordinator::start(int tick_ms) { timer->start(tick_ms); }
void PingCoordinator::stop() { timer->stop(); }

void PingCoordinator::_process_queue() {}
