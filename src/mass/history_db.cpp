#include "mass/history_db.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>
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
}

HistoryDB::~HistoryDB()
{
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
    const QString run_date = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (!conn.transaction())
        fail(QStringLiteral("Cannot store the run"), conn.lastError());
    bool ok = false;
    QSqlError error;
    {
        QSqlQuery query(conn);
        ok = query.prepare(QStringLiteral(
            "INSERT INTO history (run_date, run_type, command_or_script, log_content) VALUES (?, ?, ?, ?)"));
        if (ok) {
            query.addBindValue(run_date);
            query.addBindValue(run_type);
            query.addBindValue(command_or_script);
            query.addBindValue(log_content);
            ok = query.exec();
        }
        if (ok) {
            query.finish();
            ok = query.exec(QStringLiteral(
                "DELETE FROM history WHERE id NOT IN (SELECT id FROM history ORDER BY id DESC LIMIT 50)"));
        }
        if (!ok) error = query.lastError();
    }
    if (ok && conn.commit())
        return;
    if (ok) error = conn.lastError();
    conn.rollback();
    fail(QStringLiteral("Cannot store the run"), error);
}

QList<HistoryRecord> HistoryDB::get_all_records() const
{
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

QString HistoryDB::get_log(qint64 record_id) const
{
    QSqlQuery query(conn);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT log_content FROM history WHERE id = ?")))
        return {};
    query.addBindValue(record_id);
    if (!query.exec() || !query.next())
        return {};
    return query.value(0).toString();
}
