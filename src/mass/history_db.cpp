#include "mass/history_db.h"

#include <QDateTime>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <sqlite3.h>
#include <stdexcept>

#if defined(Q_OS_LINUX)
#include <dlfcn.h>
#endif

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

// Whether the SQL driver's connections belong to the SQLite library this
// program links, so that its handle may be given to that library. Qt's
// SQLite plugin often carries a copy of its own (always on Windows builds);
// a handle of one copy used through the other is undefined. Asked of the
// dynamic linker: the library that serves the plugin's own SQLite symbols
// must be the one this program calls.
bool driver_uses_linked_sqlite(const QSqlDriver* driver)
{
#if defined(Q_OS_LINUX)
    Dl_info info{};
    if (!driver || !dladdr(driver->metaObject(), &info) || !info.dli_fname)
        return false;
    void* plugin = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!plugin)
        return false;
    void* const theirs = dlsym(plugin, "sqlite3_blob_open");
    dlclose(plugin);
    return theirs && theirs == reinterpret_cast<void*>(&sqlite3_blob_open)
           && sqlite3_libversion_number() == SQLITE_VERSION_NUMBER;
#else
    Q_UNUSED(driver);
    return false;
#endif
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
    blob_reads_ = driver_uses_linked_sqlite(conn.driver());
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
    // While the writer waits to try a failed run again, nothing would come
    // of waiting.
    changed_.wait(lock, [this] { return !writing_ && (jobs_.empty() || failing_); });
}

void HistoryDB::writer_loop()
{
    constexpr auto retry_after = std::chrono::seconds(1);
    // Qt SQL connections are bound to the thread that opens them.
    const QString name = next_connection_name();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path_);
        bool reported = false;  // the current run of failures has been reported
        std::unique_lock lock(mutex_);
        for (;;) {
            if (failing_)
                changed_.wait_for(lock, retry_after, [this] { return stopping_; });
            else
                changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                if (stopping_)
                    break;
                continue;
            }
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            writing_ = true;
            lock.unlock();

            std::string error;
            try {
                // A file that could not be opened, or a connection that
                // failed, is opened anew for every try.
                if (!db.isOpen() && !db.open())
                    fail(QStringLiteral("Cannot open history database ") + path_, db.lastError());
                insert_and_trim(db, utf8_, job.run_date, job.run_type, job.command_or_script,
                                job.results.to_log_utf8());
            } catch (const std::exception& e) {
                error = e.what();
                db.close();
            }
            const bool ok = error.empty();
            if (!ok && !reported) {
                try {
                    if (job.on_failure) job.on_failure(error);
                } catch (...) {
                }
            }
            reported = !ok;
            if (ok)
                job = Job();  // the run's texts go before the write counts as done

            lock.lock();
            writing_ = false;
            failing_ = !ok;
            if (!ok) {
                if (stopping_) {
                    // The last try at closing has been made; what is left is lost.
                    jobs_.clear();
                    failing_ = false;
                } else {
                    jobs_.push_front(std::move(job));
                }
            }
            changed_.notify_all();
        }
        lock.unlock();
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
    if (utf8_ && blob_reads_ && handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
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
