#pragma once

#include "mass/run_result_map.h"

#include <QByteArray>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// One stored run as the history list shows it; the log itself is read only
// when the run is opened.
struct HistoryRecord {
    qint64 id = 0;
    QString run_date;
    QString run_type;
    QString command_or_script;
};

// The run history: an SQLite file that keeps the newest 50 mass runs.
// `conn` belongs to the thread that made the store (the GUI thread). A
// completed run is written on a writer thread of the store's own, through
// a second connection, so that storing a large run does not stall the
// window; every read first waits for those writes, and so does the
// destructor, so a run handed over is listed when the history is read and
// is not lost at exit. A write that fails (the file locked or unreadable for
// a while) keeps its run, and the writer opens the file again and tries once
// a second until it succeeds; meanwhile reads do not wait for it.
class HistoryDB {
public:
    // Called on the writer thread with the reason a background write failed.
    using FailureReport = std::function<void(const std::string& error)>;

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

    // The same write for a completed run, done on the writer thread: the
    // time stamp is taken now, the log is built there. A failure leaves the
    // table as it was, keeps the run for the next try and is handed to
    // `on_failure` (on the writer thread) when it is the first since the
    // last write that succeeded, so a file that stays locked is reported
    // once, not once a second. What is still unwritten when the store is
    // closed gets one last try.
    void add_record_in_background(const QString& run_type, const QString& command_or_script, RunResultMap results,
                                  FailureReport on_failure);

    // Returns once every run handed to add_record_in_background is stored,
    // or the writer is waiting to try a failed one again.
    void wait_for_writes() const;

    // Newest first. Throws std::runtime_error when the table cannot be read.
    QList<HistoryRecord> get_all_records() const;

    // The stored log of one run, or an empty string when there is none.
    QString get_log(qint64 record_id) const;
    // The same log as the UTF-8 bytes it is stored as (no conversion of a
    // log that can hold every node's whole output).
    QByteArray get_log_utf8(qint64 record_id) const;

    QString path() const { return path_; }
    // Logs are read through the driver's SQLite handle (the driver uses the
    // SQLite library this program links), not through a query.
    bool reads_logs_directly() const { return blob_reads_; }

    QSqlDatabase conn;

private:
    struct Job {
        QString run_date;
        QString run_type;
        QString command_or_script;
        RunResultMap results;
        FailureReport on_failure;
    };
    void writer_loop();

    QString path_;
    bool utf8_ = true;  // the file's text encoding is UTF-8 (the log is bound as bytes then)
    bool blob_reads_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool writing_ = false;
    bool failing_ = false;  // the last try failed; its run waits first in `jobs_`
    bool stopping_ = false;
    std::thread writer_;
};
