/*
 * Runs the traffic store on a worker thread fed by a queue of jobs. The constructor starts the
 * thread and waits until the store opens or fails, throwing on failure. Samples recorded on the
 * GUI thread collect in pending_ and are posted as one write job when the one-second timer fires,
 * on an explicit flush, or before a series is requested, so a read always follows the writes
 * before it. A read job queues its answer in answers_, and _deliver emits it on the object's own
 * thread. When the queue stays empty for kPruneMs, the thread prunes the store.
 */
#include "traffic/traffic_history.h"

#include <QDateTime>
#include <QDir>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <stdexcept>

QString traffic_history_path(const QString& base_dir)
{
    return QDir(base_dir).filePath(QStringLiteral("traffic_history.db"));
}

namespace {
constexpr auto kRetryAfter = std::chrono::seconds(1);
}  // namespace

TrafficHistory::TrafficHistory(const QString& path, Clock clock, QObject* parent)
    : QObject(parent), path_(path), clock_(std::move(clock))
{
    thread_ = std::thread([this] { run(); });
    {
        std::unique_lock lock(mutex_);
        // The wait ends when the store opens or a failure is recorded; run guarantees the failure
        // text is never empty.
        settled_.wait(lock, [this] { return opened_ || !failure_.empty(); });
    }
    if (!opened_) {
        // The thread has already returned, so it is joined before throwing.
        thread_.join();
        throw std::runtime_error(failure_);
    }
    flush_timer_ = new QTimer(this);
    flush_timer_->setSingleShot(true);
    flush_timer_->setInterval(kFlushMs);
    connect(flush_timer_, &QTimer::timeout, this, &TrafficHistory::flush);
}

TrafficHistory::~TrafficHistory()
{
    // Pending samples are posted before stopping. The loop exits only once the queue is empty, so
    // every posted job runs before the join.
    flush();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

qint64 TrafficHistory::now_ms() const
{
    return clock_ ? clock_() : QDateTime::currentMSecsSinceEpoch();
}

void TrafficHistory::run()
{
    // The store's connection is made on this thread and used here alone.
    std::unique_ptr<TrafficStore> store;
    try {
        store = std::make_unique<TrafficStore>(path_);
        store->prune(now_ms());
    } catch (const std::exception& e) {
        std::lock_guard lock(mutex_);
        failure_ = e.what();
        // An exception with an empty message still has to end the constructor's wait.
        if (failure_.empty())
            failure_ = "traffic history";
        settled_.notify_all();
        return;
    }
    std::unique_lock lock(mutex_);
    opened_ = true;
    settled_.notify_all();
    auto next_prune = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPruneMs);
    for (;;) {
        // This wakes on a job, on stop, or when the prune time passes. Queued jobs always run
        // before stopping or pruning.
        wake_.wait_until(lock, next_prune, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            if (stopping_)
                break;
            // The lock is released while pruning so that posting from the GUI thread does not
            // block.
            lock.unlock();
            store->prune(now_ms());
            lock.lock();
            next_prune = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPruneMs);
            continue;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // The running job is already off the queue, so busy_ is what lets wait_idle tell when it
        // is done.
        busy_ = true;
        lock.unlock();
        job(*store);
        lock.lock();
        busy_ = false;
        if (jobs_.empty())
            settled_.notify_all();
    }
    lock.unlock();
    store.reset();
}

void TrafficHistory::post(Job job)
{
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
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
    // The batch is moved into the job. pending_ is cleared afterwards because a moved-from
    // vector's contents are not guaranteed.
    post([this, batch = std::move(pending_)](TrafficStore& store) {
        // A busy or full disk: the batch is tried once more a second later,
        // then given up (rates are a sampling; the next ones will come).
        if (store.write(batch))
            return;
        std::unique_lock lock(mutex_);
        // The wait for the retry ends early when stopping, and the batch is then dropped so
        // shutdown is not held up. Other queued jobs wait behind this one.
        if (wake_.wait_for(lock, kRetryAfter, [this] { return stopping_; }))
            return;
        lock.unlock();
        store.write(batch);
    });
    pending_.clear();
}

void TrafficHistory::prune()
{
    post([this](TrafficStore& store) { store.prune(now_ms()); });
}

quint64 TrafficHistory::request_series(const TrafficKey& key, qint64 from_ms, qint64 to_ms)
{
    flush();  // what was recorded is part of the answer
    const quint64 request = next_request_++;
    post([this, key, from_ms, to_ms, request](TrafficStore& store) {
        TrafficSeries series = store.read(key, from_ms, to_ms, now_ms());
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            // Only the answer that finds the list empty posts _deliver; later ones ride on that
            // same call.
            wake = answers_.empty();
            answers_.emplace_back(request, std::move(series));
        }
        // One wake-up for as many answers as pile up before the window reads
        // them; a history that goes first takes the posted call with it.
        if (wake)
            QMetaObject::invokeMethod(this, "_deliver", Qt::QueuedConnection);
    });
    return request;
}

void TrafficHistory::_deliver()
{
    std::vector<std::pair<quint64, TrafficSeries>> answers;
    {
        std::lock_guard lock(mutex_);
        answers.swap(answers_);
    }
    // A slot connected to series_ready may delete the history, so delivery stops as soon as it is
    // gone.
    const QPointer<TrafficHistory> alive(this);
    for (const auto& [request, series] : answers) {
        if (!alive)
            return;
        Q_EMIT series_ready(request, series);
    }
}

void TrafficHistory::wait_idle()
{
    flush();
    std::unique_lock lock(mutex_);
    // Waits for the queue to drain and the current job to finish, including the write that flush
    // has just posted.
    settled_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}
