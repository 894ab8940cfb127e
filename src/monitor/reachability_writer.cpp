/*
 * Writes reachability history on a thread of its own. hand_over appends whole batches to a queue
 * under mutex_ and wakes the thread. run takes the entire queue, writes it in one transaction
 * outside the lock, and on failure puts it back ahead of newer batches, then waits a second before
 * the next try. with_settled waits on the busy_, failing_ and failures_ state that run updates
 * under the same mutex. The destructor sets stopping_ and joins, so whatever is queued gets one
 * last try before the connection is closed and removed.
 */
#include "monitor/reachability_writer.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>
#include <chrono>

namespace {
// Qt keys connections by name across the whole process, so each writer takes its own number for a
// distinct name.
std::atomic<int> g_writer_serial{0};
constexpr auto kRetryAfter = std::chrono::seconds(1);
}  // namespace

// run() starts at once on the new thread and may use path_ and the other members right away.
ReachabilityWriter::ReachabilityWriter(const QString& path) : path_(path), thread_([this] { run(); }) {}

ReachabilityWriter::~ReachabilityWriter()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the thread cannot check its wait condition, miss the flag and
        // then sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ReachabilityWriter::hand_over(std::vector<RecordedChange>&& batch)
{
    // Without this, an empty batch would wake the thread for an empty transaction.
    if (batch.empty())
        return;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(batch));
    }
    wake_.notify_all();
}

void ReachabilityWriter::with_settled(const std::function<void(const std::vector<RecordedChange>&)>& read)
{
    std::unique_lock lock(mutex_);
    // A failure counted after this snapshot ends the wait even if a new try has already started.
    const unsigned failures_before = failures_;
    // While the writer waits to try a failed batch again, nothing would come
    // of waiting: the batch is among the unwritten ones at once.
    settled_.wait(lock, [&] {
        // Idle with an empty queue means everything is written. A changed failure count means a
        // try failed during this call. For example, with one batch being written and one queued,
        // the wait lasts until the thread is idle again.
        return (!busy_ && (queue_.empty() || failing_)) || failures_ != failures_before;
    });
    std::vector<RecordedChange> unwritten;
    for (const std::vector<RecordedChange>& batch : queue_)
        unwritten.insert(unwritten.end(), batch.begin(), batch.end());
    // `read` runs with mutex_ held, so it must not call hand_over or with_settled, which lock the
    // same non-recursive mutex.
    read(unwritten);
}

void ReachabilityWriter::run()
{
    // The connection is made, used and removed on this thread only.
    const QString connection = QStringLiteral("reachability-writer-%1").arg(g_writer_serial.fetch_add(1));
    {
        // The handle lives only in this scope, because removeDatabase expects no QSqlDatabase
        // copies to be alive.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path_);
        // SQLite waits up to 1000 ms for another connection's lock before a statement fails.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=1000"));
        db.open();  // a failure shows in the first write, which is tried again
        QSqlQuery(db).exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    }
    std::unique_lock lock(mutex_);
    bool retry_wait = false;
    for (;;) {
        // During a retry wait, hand_over's notify does not satisfy the predicate, so new batches
        // do not shorten the second; only stopping does.
        if (retry_wait)
            wake_.wait_for(lock, kRetryAfter, [this] { return stopping_; });
        else
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            if (stopping_)
                break;
            retry_wait = false;
            continue;
        }
        // Everything waiting goes into one transaction. clear() is needed because a moved-from
        // deque is only in a valid but unspecified state.
        std::deque<std::vector<RecordedChange>> batches = std::move(queue_);
        queue_.clear();
        // Set before unlocking, so with_settled never sees an empty queue and an idle thread while
        // a write is under way.
        busy_ = true;
        lock.unlock();
        const bool ok = write(connection, batches);
        if (ok) {
            batches.clear();  // freed outside the lock
        } else {
            // The handle is fetched without opening and reopened only if closed (for example, when
            // the first open failed), ready for the retry.
            QSqlDatabase db = QSqlDatabase::database(connection, false);
            if (!db.isOpen())
                db.open();
        }
        lock.lock();
        busy_ = false;
        failing_ = !ok;
        if (!ok) {
            // Example: batches A and B fail while C is handed over, so the queue becomes A, B, C.
            ++failures_;
            // Handed over later, written later: the failed batches stay first.
            for (std::vector<RecordedChange>& later : queue_)
                batches.push_back(std::move(later));
            queue_ = std::move(batches);
            // When stopping, the last try has been made; what is left is lost.
            if (stopping_) {
                // The counted failure and this notify release any with_settled that is waiting.
                queue_.clear();
                settled_.notify_all();
                break;
            }
        }
        // Only a failure leads to the timed retry wait; a success goes back to waiting for work.
        retry_wait = !ok;
        settled_.notify_all();
    }
    lock.unlock();
    {
        QSqlDatabase db = QSqlDatabase::database(connection, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
}

bool ReachabilityWriter::write(const QString& connection,
                               const std::deque<std::vector<RecordedChange>>& batches) const
{
    // Passing false fetches the connection without opening it, so a closed connection simply makes
    // this try fail.
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (!db.isOpen() || !db.transaction())
        return false;
    {
        QSqlQuery q(db);
        if (!q.prepare(QStringLiteral("INSERT INTO status_changes (profile, ip, name, at_ms, status, dns_error, "
                                      "rtt_ms) VALUES (?, ?, ?, ?, ?, ?, ?)"))) {
            db.rollback();
            return false;
        }
        QSqlQuery checks(db);
        if (!checks.prepare(QStringLiteral("INSERT INTO check_changes (profile, ip, name, at_ms, check_title, state, "
                                           "detail, response_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"))) {
            db.rollback();
            return false;
        }
        for (const std::vector<RecordedChange>& batch : batches) {
            for (const RecordedChange& c : batch) {
                // A non-empty check title sends the change to check_changes, with its detail and
                // no DNS flag; any other change goes to status_changes.
                if (!c.change.check.isEmpty()) {
                    checks.bindValue(0, c.profile);
                    checks.bindValue(1, c.ip);
                    checks.bindValue(2, c.name);
                    checks.bindValue(3, c.change.at_ms);
                    checks.bindValue(4, c.change.check);
                    checks.bindValue(5, c.change.status);
                    checks.bindValue(6, c.change.detail);
                    // A missing round trip is bound as a null of type Double, so the column gets
                    // NULL.
                    checks.bindValue(7, c.change.rtt_ms ? QVariant(*c.change.rtt_ms)
                                                        : QVariant(QMetaType(QMetaType::Double)));
                    if (!checks.exec()) {
                        // The statement is reset before the rollback. Nothing of the transaction
                        // stays, and all batches are retried whole.
                        checks.finish();
                        db.rollback();
                        return false;
                    }
                    continue;
                }
                q.bindValue(0, c.profile);
                q.bindValue(1, c.ip);
                q.bindValue(2, c.name);
                q.bindValue(3, c.change.at_ms);
                q.bindValue(4, c.change.status);
                q.bindValue(5, c.change.dns_error ? 1 : 0);
                q.bindValue(6, c.change.rtt_ms ? QVariant(*c.change.rtt_ms) : QVariant(QMetaType(QMetaType::Double)));
                if (!q.exec()) {
                    q.finish();
                    db.rollback();
                    return false;
                }
            }
        }
    }
    // A failed commit is rolled back, so the connection is not left inside a transaction.
    if (!db.commit()) {
        db.rollback();
        return false;
    }
    return true;
}
