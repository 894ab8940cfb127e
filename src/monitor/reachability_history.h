#pragma once

#include "monitor/reachability_writer.h"
#include "monitor/status_timeline.h"

#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

class QTimer;

// The reachability history: every status change of the watched nodes, keyed
// by profile, address and name, in an SQLite file beside the program.
// Changes are kept in memory and handed at most once a second to a writer
// thread with a connection of its own, which writes each batch in one
// transaction, so a large batch never holds up the GUI thread. Records older
// than 90 days are dropped when the store opens; closing writes everything
// recorded.
class ReachabilityHistory : public QObject {
    Q_OBJECT
public:
    static constexpr int kKeepDays = 90;
    static constexpr int kFlushMs = 1000;

    // Opens or creates the file; throws std::runtime_error when it cannot.
    explicit ReachabilityHistory(const QString& path, qint64 now_ms, QObject* parent = nullptr);
    ~ReachabilityHistory() override;

    // A ping change, or a check's when `change.check` is set.
    void record(const QString& profile, const QString& ip, const QString& name, const StatusChange& change);

    // The state changes of one node's service checks in [from_ms, to_ms),
    // oldest first (`check` set in each), written or not.
    QList<StatusChange> check_changes(const QString& profile, const QString& ip, const QString& name, qint64 from_ms,
                                      qint64 to_ms) const;

    // Hands what is waiting to the writer; returns at once.
    void flush();

    // Waits until the writer has written everything handed to it, or has
    // failed to (a busy or full disk: it tries again a second later).
    void wait_written() const;

    // The changes of one node in [from_ms, to_ms), oldest first, preceded by
    // the last change before from_ms when there is one (it tells the status
    // at from_ms). Every change recorded so far is included, written or not.
    QList<StatusChange> changes(const QString& profile, const QString& ip, const QString& name, qint64 from_ms,
                                qint64 to_ms) const;

    // Changes recorded and not yet handed to the writer.
    int pending_count() const { return int(pending_.size()); }
    QString path() const { return path_; }

    QTimer* flush_timer;

private:
    void exec(const QString& sql) const;

    QString path_;
    QString connection_;  // the GUI thread's: schema, pruning, reads
    std::vector<RecordedChange> pending_;
    std::unique_ptr<ReachabilityWriter> writer_;
};

// The history file beside the program.
QString reachability_history_path();
