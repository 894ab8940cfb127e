/*
 * Keeps the reachability history in SQLite. The constructor opens a connection for the GUI thread,
 * brings both tables and their indexes up to date, prunes old rows and starts the writer. record
 * queues changes and arms a one-second single-shot timer, and flush hands the queue to the writer,
 * which writes it on its own connection. The readers query the file while the writer holds still,
 * then merge in the batches the writer has not written and the changes not yet flushed.
 * Destruction flushes, lets the writer finish, and only then drops the connection.
 */
#include "monitor/reachability_history.h"

#include "map/storage_paths.h"

#include <QDir>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QVariant>
#include <atomic>
#include <stdexcept>

namespace {
// Each store gets its own connection name, because QSqlDatabase keys connections by name; two
// stores alive at once would otherwise clash.
std::atomic<int> g_connection_serial{0};

// Builds the exception the constructor and the queries throw, appending the driver's message to
// the context text.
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
    // This connection serves only the constructing thread for schema, pruning and reads; the
    // writer opens its own on the same file.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    db.setDatabaseName(path);
    if (!db.open())
        throw sql_failure(QStringLiteral("Cannot open the reachability history %1").arg(path), db.lastError());
    // WAL lets the writer's thread commit while this connection reads, and synchronous=NORMAL
    // spares a disk sync on each of those commits.
    exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    exec(QStringLiteral("CREATE TABLE IF NOT EXISTS status_changes (profile TEXT NOT NULL, ip TEXT NOT NULL, "
                        "name TEXT NOT NULL, at_ms INTEGER NOT NULL, status TEXT NOT NULL, "
                        "dns_error INTEGER NOT NULL DEFAULT 0, rtt_ms REAL)"));
    // Files from before round trips were kept get the column, empty for
    // their old rows; programs that do not know it still read and write them.
    {
        QSqlQuery columns(db);
        bool has_rtt = false;
        if (!columns.exec(QStringLiteral("PRAGMA table_info(status_changes)")))
            throw sql_failure(QStringLiteral("Reachability history"), columns.lastError());
        while (columns.next())
            has_rtt = has_rtt || columns.value(1).toString() == QLatin1String("rtt_ms");
        if (!has_rtt)
            exec(QStringLiteral("ALTER TABLE status_changes ADD COLUMN rtt_ms REAL"));
    }
    // Matches the WHERE of changes(), with at_ms last for the range and the ordering.
    exec(QStringLiteral("CREATE INDEX IF NOT EXISTS status_changes_node ON status_changes (profile, ip, name, at_ms)"));
    exec(QStringLiteral("CREATE INDEX IF NOT EXISTS status_changes_time ON status_changes (at_ms)"));
    // Service checks in a table of their own: programs that know only ping
    // changes read the file as before.
    exec(QStringLiteral("CREATE TABLE IF NOT EXISTS check_changes (profile TEXT NOT NULL, ip TEXT NOT NULL, "
                        "name TEXT NOT NULL, at_ms INTEGER NOT NULL, check_title TEXT NOT NULL, state TEXT NOT NULL, "
                        "detail TEXT NOT NULL DEFAULT '', response_ms REAL)"));
    exec(QStringLiteral("CREATE INDEX IF NOT EXISTS check_changes_node ON check_changes (profile, ip, name, at_ms)"));

    // Both tables are pruned with the same cutoff.
    for (const char* table : {"status_changes", "check_changes"}) {
        QSqlQuery prune(db);
        prune.prepare(QStringLiteral("DELETE FROM %1 WHERE at_ms < ?").arg(QLatin1String(table)));
        // 90 days is 90 × 86 400 000 = 7 776 000 000 ms, past the int range, so the product is
        // taken in qint64.
        prune.addBindValue(now_ms - qint64(kKeepDays) * 24 * 3600 * 1000);
        if (!prune.exec())
            throw sql_failure(QStringLiteral("Cannot prune the reachability history"), prune.lastError());
    }

    // The writer is made only after the schema exists, so its connection finds both tables.
    writer_ = std::make_unique<ReachabilityWriter>(path);
    // Single-shot: the first record starts the one-second wait and later ones join the same batch,
    // so at most one batch leaves per second.
    flush_timer->setSingleShot(true);
    flush_timer->setInterval(kFlushMs);
    connect(flush_timer, &QTimer::timeout, this, &ReachabilityHistory::flush);
}

ReachabilityHistory::~ReachabilityHistory()
{
    // The order matters: pending changes go to the writer first, resetting the writer lets it
    // write them, and only then is the connection closed.
    flush();
    writer_.reset();  // writes what it was handed before its thread ends
    {
        // The handle is scoped so that no QSqlDatabase copy is still alive when removeDatabase
        // runs.
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
}

void ReachabilityHistory::exec(const QString& sql) const
{
    // false: the connection made in the constructor is reused, not reopened.
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.exec(sql))
        throw sql_failure(QStringLiteral("Reachability history"), q.lastError());
}

void ReachabilityHistory::record(const QString& profile, const QString& ip, const QString& name,
                                 const StatusChange& change)
{
    // Only queued here; nothing reaches the file until flush.
    pending_.push_back(RecordedChange{profile, ip, name, change});
    // A running timer is left alone, so a steady stream is still handed over within kFlushMs of
    // its first change.
    if (!flush_timer->isActive())
        flush_timer->start();
}

void ReachabilityHistory::flush()
{
    flush_timer->stop();
    // pending_ is cleared after the move because the contents of a moved-from vector are
    // unspecified.
    writer_->hand_over(std::move(pending_));
    pending_.clear();
}

void ReachabilityHistory::wait_written() const
{
    // Relies on with_settled waiting for the writer to settle; the callback itself has nothing to
    // do.
    writer_->with_settled([](const std::vector<RecordedChange>&) {});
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
        while (q.next()) {
            // Fields come in SELECT order: time, status, dns_error as 0 or 1, and rtt_ms; the
            // empty braces leave check blank, which marks a ping change.
            StatusChange change{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toInt() != 0, {}};
            // A NULL rtt_ms, as in rows from before the column existed, leaves rtt_ms empty.
            if (!q.value(3).isNull())
                change.rtt_ms = q.value(3).toDouble();
            out.append(change);
        }
    };
    // Unwritten changes are newer than anything written (times never go
    // back within a run); one older than from_ms replaces the stored "before".
    auto add_unwritten = [&](const std::vector<RecordedChange>& unwritten) {
        for (const RecordedChange& p : unwritten) {
            // Service check changes and those at or after to_ms are skipped; unwritten changes
            // before from_ms are kept as candidates for "before".
            if (p.profile != profile || p.ip != ip || p.name != name || p.change.at_ms >= to_ms ||
                !p.change.check.isEmpty())
                continue;
            if (p.change.at_ms < from_ms) {
                // An unwritten change before from_ms is newer than any stored "before" row, so it
                // takes that row's place; with a stored row at 10:00, an unwritten change at 10:05
                // and from_ms at 11:00, the 10:05 one is kept.
                if (!out.isEmpty() && out.first().at_ms < from_ms)
                    out.first() = p.change;
                else
                    out.prepend(p.change);
            } else {
                out.append(p.change);
            }
        }
    };
    // The file is read while the writer holds still, so a batch is either
    // in it or among the unwritten ones, never both or neither.
    writer_->with_settled([&](const std::vector<RecordedChange>& unwritten) {
        QSqlQuery before(db);
        // DESC with LIMIT 1 picks the latest change before the range, with rowid breaking ties
        // between changes at the same millisecond.
        before.prepare(QStringLiteral("SELECT at_ms, status, dns_error, rtt_ms FROM status_changes WHERE profile = ? "
                                      "AND ip = ? AND name = ? AND at_ms < ? ORDER BY at_ms DESC, rowid DESC LIMIT 1"));
        // Only the fourth placeholder is set here; read() binds the first three.
        before.bindValue(3, from_ms);
        read(before);
        QSqlQuery within(db);
        within.prepare(QStringLiteral("SELECT at_ms, status, dns_error, rtt_ms FROM status_changes WHERE profile = ? "
                                      "AND ip = ? AND name = ? AND at_ms >= ? AND at_ms < ? ORDER BY at_ms, rowid"));
        within.bindValue(3, from_ms);
        within.bindValue(4, to_ms);
        read(within);
        // Batches handed over but not yet written are read inside the settled section, so none can
        // move from this list into the file unseen.
        add_unwritten(unwritten);
    });
    // Changes not yet flushed are the newest of all, so they go last.
    add_unwritten(pending_);
    return out;
}

QList<StatusChange> ReachabilityHistory::check_changes(const QString& profile, const QString& ip, const QString& name,
                                                       qint64 from_ms, qint64 to_ms) const
{
    QList<StatusChange> out;
    auto add_unwritten = [&](const std::vector<RecordedChange>& unwritten) {
        for (const RecordedChange& p : unwritten) {
            if (p.profile == profile && p.ip == ip && p.name == name && !p.change.check.isEmpty() &&
                p.change.at_ms >= from_ms && p.change.at_ms < to_ms)
                out.append(p.change);
        }
    };
    const QSqlDatabase db = QSqlDatabase::database(connection_, false);
    // Same pattern as changes(): the file and the writer's unwritten batches are read while the
    // writer holds still.
    writer_->with_settled([&](const std::vector<RecordedChange>& unwritten) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT at_ms, check_title, state, detail, response_ms FROM check_changes WHERE "
                                 "profile = ? AND ip = ? AND name = ? AND at_ms >= ? AND at_ms < ? ORDER BY at_ms, rowid"));
        q.bindValue(0, profile);
        q.bindValue(1, ip);
        q.bindValue(2, name);
        q.bindValue(3, from_ms);
        q.bindValue(4, to_ms);
        if (!q.exec())
            throw sql_failure(QStringLiteral("Reachability history"), q.lastError());
        while (q.next()) {
            StatusChange c;
            c.at_ms = q.value(0).toLongLong();
            c.check = q.value(1).toString();
            c.status = q.value(2).toString();
            c.detail = q.value(3).toString();
            if (!q.value(4).isNull())
                c.rtt_ms = q.value(4).toDouble();
            out.append(c);
        }
        add_unwritten(unwritten);
    });
    // Unflushed check changes come after everything the writer has.
    add_unwritten(pending_);
    return out;
}
