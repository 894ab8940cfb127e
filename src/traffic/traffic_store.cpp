/*
 * Keeps the traffic history in an SQLite file with three tables: series maps a profile, address
 * and interface to an id, samples holds raw rates, and buckets holds five-minute time-weighted
 * sums and peaks. write adds each sample to both tables in one transaction, prune deletes rows
 * past their retention, and read picks raw samples or buckets for the requested range. Every
 * method reaches the database through the named connection opened in the constructor and removed
 * in the destructor.
 */
#include "traffic/traffic_store.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>
#include <stdexcept>

namespace {

// Gives each store its own connection name, since Qt keeps connections in a process-wide registry
// by name.
std::atomic<int> g_store_serial{0};

std::runtime_error sql_failure(const QString& what, const QSqlError& error)
{
    return std::runtime_error((what + QStringLiteral(": ") + error.text()).toStdString());
}

}  // namespace

TrafficStore::TrafficStore(const QString& path)
    : path_(path), connection_(QStringLiteral("traffic-%1").arg(g_store_serial.fetch_add(1)))
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    db.setDatabaseName(path);
    // A locked database is waited on for up to a second before a statement fails.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=1000"));
    if (!db.open())
        throw sql_failure(QStringLiteral("Cannot open the traffic history %1").arg(path), db.lastError());
    const char* const schema[] = {
        "PRAGMA journal_mode=WAL",
        "PRAGMA synchronous=NORMAL",
        "CREATE TABLE IF NOT EXISTS series (id INTEGER PRIMARY KEY, profile TEXT NOT NULL, ip TEXT NOT NULL, "
        "if_index INTEGER NOT NULL, UNIQUE (profile, ip, if_index))",
        "CREATE TABLE IF NOT EXISTS samples (series INTEGER NOT NULL, at_ms INTEGER NOT NULL, in_bps REAL NOT NULL, "
        "out_bps REAL NOT NULL, PRIMARY KEY (series, at_ms)) WITHOUT ROWID",
        // Sums weighted by each sample's seconds, so a bucket's average is
        // right however unevenly the samples fall.
        "CREATE TABLE IF NOT EXISTS buckets (series INTEGER NOT NULL, at_ms INTEGER NOT NULL, "
        "seconds REAL NOT NULL, in_sum REAL NOT NULL, out_sum REAL NOT NULL, in_peak REAL NOT NULL, "
        "out_peak REAL NOT NULL, PRIMARY KEY (series, at_ms)) WITHOUT ROWID",
        "CREATE INDEX IF NOT EXISTS samples_age ON samples (at_ms)",
        "CREATE INDEX IF NOT EXISTS buckets_age ON buckets (at_ms)",
    };
    for (const char* sql : schema) {
        QSqlQuery q(db);
        if (!q.exec(QString::fromLatin1(sql)))
            throw sql_failure(QStringLiteral("Traffic history"), q.lastError());
    }
}

TrafficStore::~TrafficStore()
{
    {
        // The handle is scoped so it is released before removeDatabase, which expects no live
        // copies of the connection.
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
}

// Returns -1 when the key is absent and create is false, or when the insert fails.
qint64 TrafficStore::series_id(const TrafficKey& key, bool create)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    QSqlQuery find(db);
    find.prepare(QStringLiteral("SELECT id FROM series WHERE profile = ? AND ip = ? AND if_index = ?"));
    find.addBindValue(key.profile);
    find.addBindValue(key.ip);
    find.addBindValue(key.if_index);
    if (find.exec() && find.next())
        return find.value(0).toLongLong();
    if (!create)
        return -1;
    QSqlQuery add(db);
    add.prepare(QStringLiteral("INSERT INTO series (profile, ip, if_index) VALUES (?, ?, ?)"));
    add.addBindValue(key.profile);
    add.addBindValue(key.ip);
    add.addBindValue(key.if_index);
    if (!add.exec())
        return -1;
    return add.lastInsertId().toLongLong();
}

bool TrafficStore::write(const TrafficBatch& batch)
{
    // An empty batch succeeds without touching the database.
    if (batch.empty())
        return true;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.isOpen() || !db.transaction())
        return false;
    bool ok = true;
    {
        QSqlQuery sample(db);
        QSqlQuery bucket(db);
        ok = sample.prepare(QStringLiteral("INSERT OR REPLACE INTO samples (series, at_ms, in_bps, out_bps) "
                                           "VALUES (?, ?, ?, ?)")) &&
             bucket.prepare(QStringLiteral(
                 "INSERT INTO buckets (series, at_ms, seconds, in_sum, out_sum, in_peak, out_peak) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (series, at_ms) DO UPDATE SET "
                 "seconds = seconds + excluded.seconds, in_sum = in_sum + excluded.in_sum, "
                 "out_sum = out_sum + excluded.out_sum, in_peak = max(in_peak, excluded.in_peak), "
                 "out_peak = max(out_peak, excluded.out_peak)"));
        // Consecutive samples mostly share an interface: look it up once.
        const TrafficKey* last_key = nullptr;
        qint64 id = -1;
        for (const auto& [key, s] : batch) {
            if (!ok)
                break;
            // last_key points into the batch itself, which outlives the loop; a failed lookup
            // leaves id at -1 and ends the batch.
            if (!last_key || !(*last_key == key)) {
                id = series_id(key, true);
                last_key = &key;
            }
            if (id < 0) {
                ok = false;
                break;
            }
            sample.bindValue(0, id);
            sample.bindValue(1, s.at_ms);
            sample.bindValue(2, s.in_bps);
            sample.bindValue(3, s.out_bps);
            // A non-positive duration counts as one second, so the sample still weighs in its
            // bucket.
            const double seconds = s.seconds > 0 ? s.seconds : 1.0;
            bucket.bindValue(0, id);
            // Floors the time to its five-minute bucket: 1 000 000 ms lands in the bucket at 900
            // 000.
            bucket.bindValue(1, s.at_ms - s.at_ms % kBucketMs);
            bucket.bindValue(2, seconds);
            // The bucket keeps rate times seconds; the upsert adds these and the seconds, and read
            // divides them back, so 10 s at 100 and 20 s at 400 average 9000 / 30 = 300.
            bucket.bindValue(3, s.in_bps * seconds);
            bucket.bindValue(4, s.out_bps * seconds);
            bucket.bindValue(5, s.in_bps);
            bucket.bindValue(6, s.out_bps);
            ok = sample.exec() && bucket.exec();
        }
    }
    // A failed lookup, statement or commit rolls back the whole batch.
    if (!ok || !db.commit()) {
        db.rollback();
        return false;
    }
    return true;
}

void TrafficStore::prune(qint64 now_ms)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    QSqlQuery q(db);
    q.prepare(QStringLiteral("DELETE FROM samples WHERE at_ms < ?"));
    // With the 48-hour keep, samples older than now minus 172 800 000 ms go.
    q.addBindValue(now_ms - kRawKeepMs);
    q.exec();
    q.prepare(QStringLiteral("DELETE FROM buckets WHERE at_ms < ?"));
    q.addBindValue(now_ms - kBucketsKeepMs);
    q.exec();
    // Interfaces with nothing left (a link deleted long ago) go too.
    q.exec(QStringLiteral("DELETE FROM series WHERE id NOT IN (SELECT series FROM buckets) "
                          "AND id NOT IN (SELECT series FROM samples)"));
}

TrafficSeries TrafficStore::read(const TrafficKey& key, qint64 from_ms, qint64 to_ms, qint64 now_ms)
{
    TrafficSeries series;
    const qint64 id = series_id(key, false);
    // Buckets are used when the range is longer than 48 hours or starts before raw samples are
    // kept: with now at hour 100, a range from hour 50 to 60 reads buckets.
    series.consolidated = to_ms - from_ms > kRawKeepMs || from_ms < now_ms - kRawKeepMs;
    // An unknown interface gives an empty series that still carries the chosen resolution.
    if (id < 0)
        return series;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (series.consolidated) {
        q.prepare(QStringLiteral("SELECT at_ms, in_sum / seconds, out_sum / seconds, in_peak, out_peak FROM buckets "
                                 "WHERE series = ? AND at_ms >= ? AND at_ms < ? ORDER BY at_ms"));
        q.addBindValue(id);
        // Floored so the bucket holding from_ms is included.
        q.addBindValue(from_ms - from_ms % kBucketMs);
        q.addBindValue(to_ms);
    } else {
        // Raw rows repeat the rate as their peak, so callers read both kinds of point alike.
        q.prepare(QStringLiteral("SELECT at_ms, in_bps, out_bps, in_bps, out_bps FROM samples "
                                 "WHERE series = ? AND at_ms >= ? AND at_ms < ? ORDER BY at_ms"));
        q.addBindValue(id);
        q.addBindValue(from_ms);
        q.addBindValue(to_ms);
    }
    if (!q.exec())
        return series;
    while (q.next()) {
        series.points.append(TrafficPoint{q.value(0).toLongLong(), q.value(1).toDouble(), q.value(2).toDouble(),
                                          q.value(3).toDouble(), q.value(4).toDouble()});
    }
    return series;
}
