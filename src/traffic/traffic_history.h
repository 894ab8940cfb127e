#pragma once

#include "traffic/traffic_store.h"

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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
    // Called by name across threads: a queued call that carries no data of
    // ours, so nothing is shared with this thread but under `mutex_`.
    Q_INVOKABLE void _deliver();

    using Job = std::function<void(TrafficStore&)>;
    void post(Job job);
    void run();

    QString path_;
    Clock clock_;
    TrafficBatch pending_;
    QTimer* flush_timer_ = nullptr;
    quint64 next_request_ = 1;

    // Shared with the thread, under `mutex_`.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable settled_;
    std::deque<Job> jobs_;
    std::vector<std::pair<quint64, TrafficSeries>> answers_;
    bool opened_ = false;
    bool busy_ = false;
    bool stopping_ = false;
    std::string failure_;
    std::thread thread_;  // last: started when everything above exists
};

// Where the program keeps it.
QString traffic_history_path(const QString& base_dir);
