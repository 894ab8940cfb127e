#pragma once

#include "traffic/traffic_store.h"

#include <QObject>
#include <QThread>
#include <functional>
#include <memory>

class QTimer;

// The traffic history (`traffic_history.db` in the storage base) on a thread
// of its own: rates recorded on the GUI thread are handed over once a second
// and written there in one transaction, ageing samples are dropped there,
// and a graph's series is read there and answered by a signal, so neither a
// large write nor a month of buckets ever holds up the window.
class TrafficHistory : public QObject {
    Q_OBJECT
public:
    static constexpr int kFlushMs = 1000;
    static constexpr int kPruneMs = 10 * 60 * 1000;
    using Clock = std::function<qint64()>;

    // Opens or creates the file; throws std::runtime_error when it cannot.
    // `clock` gives the time retention is measured against (tests set it).
    explicit TrafficHistory(const QString& path, Clock clock = {}, QObject* parent = nullptr);
    ~TrafficHistory() override;

    void record(const TrafficKey& key, const TrafficSample& sample);
    // Hands what is waiting to the thread; returns at once.
    void flush();
    // Drops what aged out, now (it also happens every ten minutes).
    void prune();
    // Asks for a series; `series_ready` answers with the same number.
    quint64 request_series(const TrafficKey& key, qint64 from_ms, qint64 to_ms);
    // Blocks until everything handed over so far has been done.
    void wait_idle();

    QString path() const { return path_; }
    qint64 now_ms() const;

Q_SIGNALS:
    void series_ready(quint64 request, const TrafficSeries& series);

private:
    QString path_;
    Clock clock_;
    QThread thread_;
    QObject* worker_ = nullptr;           // lives on thread_
    std::unique_ptr<TrafficStore> store_;  // used on thread_ only
    TrafficBatch pending_;
    QTimer* flush_timer_ = nullptr;
    QTimer* prune_timer_ = nullptr;       // lives on thread_
    quint64 next_request_ = 1;
};

// Where the program keeps it.
QString traffic_history_path(const QString& base_dir);
