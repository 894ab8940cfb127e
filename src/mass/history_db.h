#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QString>

// One stored run as the history list shows it; the log itself is read only
// when the run is opened.
struct HistoryRecord {
    qint64 id = 0;
    QString run_date;
    QString run_type;
    QString command_or_script;
};

// The run history: an SQLite file that keeps the newest 50 mass runs. Used
// on the GUI thread only, through the one connection opened here.
class HistoryDB {
public:
    // Opens (or creates) the database file and its table; throws
    // std::runtime_error when the file cannot be opened or prepared.
    explicit HistoryDB(const QString& path);
    ~HistoryDB();
    HistoryDB(const HistoryDB&) = delete;
    HistoryDB& operator=(const HistoryDB&) = delete;

    void create_table();

    // Stores one run and trims the table to the newest 50 in one
    // transaction; on any failure nothing changes and std::runtime_error
    // is thrown.
    void add_record(const QString& run_type, const QString& command_or_script, const QString& log_content);

    // Newest first. Throws std::runtime_error when the table cannot be read.
    QList<HistoryRecord> get_all_records() const;

    // The stored log of one run, or an empty string when there is none.
    QString get_log(qint64 record_id) const;

    QString path() const { return path_; }

    QSqlDatabase conn;

private:
    QString path_;
};
