#pragma once

#include "monitor/status_timeline.h"

#include <QList>
#include <QObject>
#include <QString>
#include <vector>

class QTimer;

// The reachability history: every status change of the watched nodes, keyed
// by profile, address and name, in an SQLite file beside the program.
// Changes are kept in memory and written together at most once a second;
// records older than 90 days are dropped when the store opens.
class ReachabilityHistory : public QObject {
    Q_OBJECT
public:
    static constexpr int kKeepDays = 90;
    static constexpr int kFlushMs = 1000;

    // Opens or creates the file; throws std::runtime_error when it cannot.
    explicit ReachabilityHistory(const QString& path, qint64 now_ms, QObject* parent = nullptr);
    ~ReachabilityHistory() override;

    void record(const QString& profile, const QString& ip, const QString& name, const StatusChange& change);

    // Writes what is waiting, in one transaction.
    void flush();

    // The changes of one node in [from_ms, to_ms), oldest first, preceded by
    // the last change before from_ms when there is one (it tells the status
    // at from_ms). Changes not yet written are included.
    QList<StatusChange> changes(const QString& profile, const QString& ip, const QString& name, qint64 from_ms,
                                qint64 to_ms) const;

    int pending_count() const { return int(pending_.size()); }
    QString path() const { return path_; }

    QTimer* flush_timer;

private:
    struct Pending {
        QString profile;
        QString ip;
        QString name;
        StatusChange change;
    };
    void exec(const QString& sql) const;

    QString path_;
    QString connection_;
    std::vector<Pending> pending_;
};

// The history file beside the program.
QString reachability_history_path();
