#include "mass/history_db.h"

#include <QDateTime>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>
#include <sqlite3.h>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const QString& what, const QSqlError& error)
{
    throw std::runtime_error((what + QStringLiteral(": ") + error.text()).toStdString());
}

QString next_connection_name()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("kestrune_history_%1").arg(++counter);
}

QString now_stamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

// Insert and trim in one transaction, rolled back as a whole. In a UTF-8
// file the log goes in as its bytes and becomes text inside SQLite: bound
// as a QString it would be converted to UTF-16 and back, which dominates
// the write of a large run.
void insert_and_trim(QSqlDatabase& db, bool utf8_db, const QString& run_date, const QString& run_type,
                     const QString& command_or_script, const QByteArray& log_utf8)
{
    if (!db.transaction())
        fail(QStringLiteral("Cannot store the run"), db.lastError());
    bool ok = false;
    QSqlError error;
    {
        QSqlQuery query(db);
        ok = query.prepare(utf8_db ? QStringLiteral("INSERT INTO history (run_date, run_type, command_or_script, "
                                                    "log_content) VALUES (?, ?, ?, CAST(? AS TEXT))")
                                   : QStringLiteral("INSERT INTO history (run_date, run_type, command_or_script, "
                                                    "log_content) VALUES (?, ?, ?, ?)"));
        if (ok) {
            query.addBindValue(run_date);
            query.addBindValue(run_type);
            query.addBindValue(command_or_script);
            if (!utf8_db)
                query.addBindValue(QString::fromUtf8(log_utf8));
            else if (log_utf8.isEmpty())
                query.addBindValue(QByteArray(""));  // an empty text, not NULL
            else
                query.addBindValue(log_utf8);
            ok = query.exec();
        }
        if (ok) {
            query.finish();
            ok = query.exec(QStringLiteral(
                "DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY id DESC LIMIT 50)"));
        }
        if (!ok) error = query.lastError();
    }
    if (ok && db.commit())
        return;
    if (ok) error = db.lastError();
    db.rollback();
    fail(QStringLiteral("Cannot store the run"), error);
}

}  // namespace

HistoryDB::HistoryDB(const QString& path) : path_(path)
{
    conn = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), next_connection_name());
    conn.setDatabaseName(path);
    if (!conn.open()) {
        const QSqlError error = conn.lastError();
        const QString name = conn.connectionName();
        conn = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        fail(QStringLiteral("Cannot open history database ") + path, error);
    }
    try {
        create_table();
    } catch (...) {
        const QString name = conn.connectionName();
        conn.close();
        conn = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        throw;
    }
    QSqlQuery encoding(conn);
    if (encoding.exec(QStringLiteral("PRAGMA encoding")) && encoding.next())
        utf8_ = encoding.value(0).toString() == QStringLiteral("UTF-8");
}

HistoryDB::~HistoryDB()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable())
        writer_.join();
    const QString name = conn.connectionName();
    conn.close();
    conn = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

void HistoryDB::create_table()
{
    if (!conn.transaction())
        fail(QStringLiteral("Cannot prepare history database ") + path_, conn.lastError());
    QSqlQuery query(conn);
    if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS history ("
                                   "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                   "run_date TEXT, "
                                   "run_type TEXT, "
                                   "command_or_script TEXT, "
                                   "log_content TEXT)"))) {
        const QSqlError error = query.lastError();
        query.finish();
        conn.rollback();
        fail(QStringLiteral("Cannot prepare history database ") + path_, error);
    }
    query.finish();
    if (!conn.commit()) {
        const QSqlError error = conn.lastError();
        conn.rollback();
        fail(QStringLiteral("Cannot prepare history database ") + path_, error);
    }
}

void HistoryDB::add_record(const QString& run_type, const QString& command_or_script, const QString& log_content)
{
    wait_for_writes();
    insert_and_trim(conn, utf8_, now_stamp(), run_type, command_or_script, log_content.toUtf8());
}

void HistoryDB::add_record_in_background(const QString& run_type, const QString& command_or_script,
                                         RunResultMap results, FailureReport on_failure)
{
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back({now_stamp(), run_type, command_or_script, std::move(results), std::move(on_failure)});
        if (!writer_.joinable())
            writer_ = std::thread([this] { writer_loop(); });
    }
    changed_.notify_all();
}

void HistoryDB::wait_for_writes() const
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty() && !writing_; });
}

void HistoryDB::writer_loop()
{
    // Qt SQL connections are bound to the thread that opens them.
    const QString name = next_connection_name();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path_);
        const bool opened = db.open();
        const QSqlError open_error = db.lastError();
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty())
                    break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                writing_ = true;
            }
            try {
                if (!opened)
                    fail(QStringLiteral("Cannot open history database ") + path_, open_error);
                insert_and_trim(db, utf8_, job.run_date, job.run_type, job.command_or_script,
                                job.results.to_log_utf8());
            } catch (const std::exception& e) {
                try {
                    if (job.on_failure) job.on_failure(e.what());
                } catch (...) {
                }
            }
            job = Job();  // the run's texts go before the write counts as done
            {
                std::lock_guard lock(mutex_);
                writing_ = false;
            }
            changed_.notify_all();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

QList<HistoryRecord> HistoryDB::get_all_records() const
{
    wait_for_writes();
    QSqlQuery query(conn);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT id, run_date, run_type, command_or_script FROM history ORDER BY id DESC")))
        fail(QStringLiteral("Cannot read the run history"), query.lastError());
    QList<HistoryRecord> records;
    while (query.next())
        records.append({query.value(0).toLongLong(), query.value(1).toString(), query.value(2).toString(),
                        query.value(3).toString()});
    return records;
}

QString HistoryDB::get_log(qint64 record_id) const { return QString::fromUtf8(get_log_utf8(record_id)); }

QByteArray HistoryDB::get_log_utf8(qint64 record_id) const
{
    wait_for_writes();
    // A log can hold every node's whole output: in a UTF-8 file it is read
    // straight from SQLite into the result, where a query would copy it
    // into a value of its own first and the driver copy it once more.
    const QVariant handle = conn.driver()->handle();
    if (utf8_ && handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
        sqlite3* raw = *static_cast<sqlite3* const*>(handle.constData());
        sqlite3_blob* blob = nullptr;
        // Fails for a missing row and for a NULL log alike: both read as empty.
        if (!raw || sqlite3_blob_open(raw, "main", "history", "log_content", record_id, 0, &blob) != SQLITE_OK) {
            sqlite3_blob_close(blob);
            return {};
        }
        QByteArray log;
        log.reserve(sqlite3_blob_bytes(blob) + RunResultMap::log_padding);
        log.resize(sqlite3_blob_bytes(blob));
        const int read = sqlite3_blob_read(blob, log.data(), int(log.size()), 0);
        sqlite3_blob_close(blob);
        return read == SQLITE_OK ? log : QByteArray();
    }
    QSqlQuery query(conn);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT log_content FROM history WHERE id = ?")))
        return {};
    query.addBindValue(record_id);
    if (!query.exec() || !query.next())
        return {};
    return query.value(0).toString().toUtf8();
}
