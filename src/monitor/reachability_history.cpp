#include "monitor/reachability_history.h"

#include "workspace/storage_paths.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QVariant>
#include <atomic>
#include <stdexcept>

namespace {
std::atomic<int> g_connection_serial{0};

std::runtime_error sql_failure(const QString& what, const QSqlError& error)
{
    return std::runtime_error((what + QStringLiteral(": ") + error.text()).toStdString());
}
}  // namespace

QString reachability_history_path()
{
    return QDir(storage_paths().base_dir).filePath(QStringLiteral("reachability_history.db"));
}

ReachabilityHistory::ReachabilityHistory(const QString& path, qint64 now_ms, QObject* parent)
    : QObject(parent), flush_timer(new QTimer(this)), path_(path),
      connection_(QStringLiteral("reachability-%1").arg(g_connection_serial.fetch_add(1)))
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    db.setDatabaseName(path);
    if (!db.open())
        throw sql_failure(QStringLiteral("Cannot open the reachability history %1").arg(path), db.lastError());
    exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    exec(QStringLiteral("CREATE TABLE IF NOT EXISTS status_changes (profile TEXT NOT NULL, ip TEXT NOT NULL, "
                        "name TEXT NOT NULL, at_ms INTEGER NOT NULL, status TEXT NOT NULL, "
                        "dns_error INTEGER NOT NULL DEFAULT 0)"));
    exec(QStringLiteral("CREATE INDEX IF NOT EXISTS status_changes_node ON status_changes (profile, ip, name, at_ms)"));
    exec(QStringLiteral("CREATE INDEX IF NOT EXISTS status_changes_time ON status_changes (at_ms)"));

    QSqlQuery prune(db);
    prune.prepare(QStringLiteral("DELETE FROM status_changes WHERE at_ms < ?"));
    prune.addBindValue(now_ms - qint64(kKeepDays) * 24 * 3600 * 1000);
    if (!prune.exec())
        throw sql_failure(QStringLiteral("Cannot prune the reachability history"), prune.lastError());

    flush_timer->setSingleShot(true);
    flush_timer->setInterval(kFlushMs);
    connect(flush_timer, &QTimer::timeout, this, [this] {
        try {
            flush();
        } catch (const std::exception&) {
            // A busy or full disk: the changes stay queued for the next try.
            flush_timer->start();
        }
    });
}

ReachabilityHistory::~ReachabilityHistory()
{
    try {
        flush();
    } catch (...) {
        // Closing must go on; what could not be written is lost.
    }
    {
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
}

void ReachabilityHistory::exec(const QString& sql) const
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.exec(sql))
        throw sql_failure(QStringLiteral("Reachability history"), q.lastError());
}

void ReachabilityHistory::record(const QString& profile, const QString& ip, const QString& name,
                                 const StatusChange& change)
{
    pending_.push_back(Pending{profile, ip, name, change});
    if (!flush_timer->isActive())
        flush_timer->start();
}

void ReachabilityHistory::flush()
{
    if (pending_.empty())
        return;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.transaction())
        throw sql_failure(QStringLiteral("Reachability history"), db.lastError());
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO status_changes (profile, ip, name, at_ms, status, dns_error) "
                             "VALUES (?, ?, ?, ?, ?, ?)"));
    for (const Pending& p : pending_) {
        q.bindValue(0, p.profile);
        q.bindValue(1, p.ip);
        q.bindValue(2, p.name);
        q.bindValue(3, p.change.at_ms);
        q.bindValue(4, p.change.status);
        q.bindValue(5, p.change.dns_error ? 1 : 0);
        if (!q.exec()) {
            const QSqlError error = q.lastError();
            db.rollback();
            throw sql_failure(QStringLiteral("Reachability history"), error);
        }
    }
    if (!db.commit()) {
        const QSqlError error = db.lastError();
        db.rollback();
        throw sql_failure(QStringLiteral("Reachability history"), error);
    }
    pending_.clear();
}

QList<StatusChange> ReachabilityHistory::changes(const QString& profile, const QString& ip, const QString& name,
                                                 qint64 from_ms, qint64 to_ms) const
{
    QList<StatusChange> out;
    const QSqlDatabase db = QSqlDatabase::database(connection_, false);
    auto read = [&](QSqlQuery& q) {
        q.bindValue(0, profile);
        q.bindValue(1, ip);
        q.bindValue(2, name);
        if (!q.exec())
            throw sql_failure(QStringLiteral("Reachability history"), q.lastError());
        while (q.next())
            out.append(StatusChange{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toInt() != 0});
    };
    QSqlQuery before(db);
    before.prepare(QStringLiteral("SELECT at_ms, status, dns_error FROM status_changes WHERE profile = ? AND "
                                  "ip = ? AND name = ? AND at_ms < ? ORDER BY at_ms DESC, rowid DESC LIMIT 1"));
    before.bindValue(3, from_ms);
    read(before);
    QSqlQuery within(db);
    within.prepare(QStringLiteral("SELECT at_ms, status, dns_error FROM status_changes WHERE profile = ? AND "
                                  "ip = ? AND name = ? AND at_ms >= ? AND at_ms < ? ORDER BY at_ms, rowid"));
    within.bindValue(3, from_ms);
    within.bindValue(4, to_ms);
    read(within);

    // Waiting changes are newer than anything written (times never go back
    // within a run); one older than from_ms replaces the stored "before".
    for (const Pending& p : pending_) {
        if (p.profile != profile || p.ip != ip || p.name != name || p.change.at_ms >= to_ms)
            continue;
        if (p.change.at_ms < from_ms) {
            if (!out.isEmpty() && out.first().at_ms < from_ms)
                out.first() = p.change;
            else
                out.prepend(p.change);
        } else {
            out.append(p.change);
        }
    }
    return out;
}
