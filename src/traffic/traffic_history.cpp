#include "traffic/traffic_history.h"

#include <QDateTime>
#include <QDir>
#include <QPointer>
#include <QTimer>
#include <stdexcept>

QString traffic_history_path(const QString& base_dir)
{
    return QDir(base_dir).filePath(QStringLiteral("traffic_history.db"));
}

TrafficHistory::TrafficHistory(const QString& path, Clock clock, QObject* parent)
    : QObject(parent), path_(path), clock_(std::move(clock))
{
    thread_.setObjectName(QStringLiteral("traffic-history"));
    thread_.start(QThread::LowPriority);
    worker_ = new QObject;
    worker_->moveToThread(&thread_);
    // The store's connection is made on its thread and used there alone.
    QString failure;
    QMetaObject::invokeMethod(
        worker_,
        [this, &failure] {
            try {
                store_ = std::make_unique<TrafficStore>(path_);
                store_->prune(now_ms());
                prune_timer_ = new QTimer(worker_);
                prune_timer_->setInterval(kPruneMs);
                QObject::connect(prune_timer_, &QTimer::timeout, worker_, [this] { store_->prune(now_ms()); });
                prune_timer_->start();
            } catch (const std::exception& e) {
                failure = QString::fromUtf8(e.what());
            }
        },
        Qt::BlockingQueuedConnection);
    if (!store_) {
        delete worker_;  // no events of its own were ever posted past this point
        worker_ = nullptr;
        thread_.quit();
        thread_.wait();
        throw std::runtime_error(failure.toStdString());
    }
    flush_timer_ = new QTimer(this);
    flush_timer_->setSingleShot(true);
    flush_timer_->setInterval(kFlushMs);
    connect(flush_timer_, &QTimer::timeout, this, &TrafficHistory::flush);
}

TrafficHistory::~TrafficHistory()
{
    flush();
    QMetaObject::invokeMethod(
        worker_,
        [this] {
            store_.reset();
            delete worker_;  // its timer with it, on its own thread
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

qint64 TrafficHistory::now_ms() const
{
    return clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch();
}

void TrafficHistory::record(const TrafficKey& key, const TrafficSample& sample)
{
    pending_.emplace_back(key, sample);
    if (!flush_timer_->isActive())
        flush_timer_->start();
}

void TrafficHistory::flush()
{
    flush_timer_->stop();
    if (pending_.empty())
        return;
    auto batch = std::make_shared<TrafficBatch>(std::move(pending_));
    pending_.clear();
    QMetaObject::invokeMethod(worker_, [this, batch] {
        // A busy or full disk: the batch is tried once more a second later,
        // then given up (rates are a sampling; the next ones will come).
        if (!store_->write(*batch)) {
            QTimer::singleShot(1000, worker_, [this, batch] { store_->write(*batch); });
        }
    });
}

void TrafficHistory::prune()
{
    QMetaObject::invokeMethod(worker_, [this] { store_->prune(now_ms()); });
}

quint64 TrafficHistory::request_series(const TrafficKey& key, qint64 from_ms, qint64 to_ms)
{
    flush();  // what was recorded is part of the answer
    const quint64 request = next_request_++;
    QPointer<TrafficHistory> self(this);
    QMetaObject::invokeMethod(worker_, [this, self, key, from_ms, to_ms, request] {
        TrafficSeries series = store_->read(key, from_ms, to_ms, now_ms());
        // The history outlives every request: it waits for its thread when
        // it goes, so `self` is checked on the GUI thread only as a rule.
        QMetaObject::invokeMethod(this, [self, request, series = std::move(series)] {
            if (self)
                Q_EMIT self->series_ready(request, series);
        });
    });
    return request;
}

void TrafficHistory::wait_idle()
{
    flush();
    QMetaObject::invokeMethod(worker_, [] {}, Qt::BlockingQueuedConnection);
}
