/*
 * Checks HistoryDB's background writes. add_record_in_background hands a RunResultMap to a writer
 * thread, yet the record must show in get_all_records straight away, stored as the same text a
 * blocking write produces. A failing write must reach the FailureReport hook only once, with the
 * queued runs kept and landing after the cause is removed. This holds both for a refused trim and
 * for a database folder that has gone missing. Destroying the store right after queuing runs must
 * not lose them.
 */
#include "mass/history_db.h"
#include "mass/run_result_map.h"
#include "support/test_main.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <mutex>

namespace {

// If the statement fails, QVERIFY2 returns from this helper only and records the failure; the
// calling test then keeps running.
void exec_sql(const QSqlDatabase& conn, const QString& sql)
{
    QSqlQuery q(conn);
    QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
}

// Ids are taken in get_all_records order, where the tests expect the newest record first.
QList<qint64> ids_of(const HistoryDB& db)
{
    QList<qint64> ids;
    for (const HistoryRecord& r : db.get_all_records()) ids << r.id;
    return ids;
}

// A run large enough that its write is still going on when the caller
// moves on.
RunResultMap large_run()
{
    QString answer;
    // Each of the 2000 lines carries a tab and quotes, so the JSON log has escaping to do. There
    // are 200 nodes, each answer ending in its own number.
    for (int i = 0; i < 2000; ++i) answer += QStringLiteral("строка %1\t\"в кавычках\"\n").arg(i);
    RunResultMap run;
    for (int n = 0; n < 200; ++n) run.insert(QStringLiteral("узел-%1").arg(n), answer + QString::number(n));
    return run;
}

// Failure reports arrive on the writer thread.
struct Reports {
    // The mutex is needed because the hook runs on the writer thread while the test reads texts on
    // its own thread.
    std::mutex mutex;
    QStringList texts;
    HistoryDB::FailureReport hook()
    {
        return [this](const std::string& e) {
            std::lock_guard lock(mutex);
            texts << QString::fromStdString(e);
        };
    }
};

}  // namespace

class TestHistoryWriter : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    QString db_path() const { return dir->filePath("ssh_history.db"); }

private Q_SLOTS:
    // A fresh temporary folder for each test function means every test starts without a database
    // file.
    void init() { dir = std::make_unique<QTemporaryDir>(); }

    void run_stored_in_the_background_is_listed_at_once_data()
    {
        QTest::addColumn<RunResultMap>("run");
        RunResultMap mixed;
        // A CR LF pair, a 0x01 control byte and a non-Latin name with an emoji must all survive
        // the round trip through the log JSON.
        mixed.insert("zeta", "ok\r\n\x01");
        mixed.insert("Узел 😀", "[ERROR] Отменено пользователем");
        QTest::newRow("mixed") << mixed;
        // An empty run still produces a listed record.
        QTest::newRow("empty run") << RunResultMap();
        QTest::newRow("large") << large_run();
    }
    void run_stored_in_the_background_is_listed_at_once()
    {
        QFETCH(RunResultMap, run);
        HistoryDB db(db_path());
        Reports reports;
        db.add_record_in_background("Скрипт", "deploy.sh", run, reports.hook());
        // This is read without wait_for_writes, so the record must already be visible while the
        // write may still be running.
        const QList<HistoryRecord> records = db.get_all_records();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records[0].run_type, QStringLiteral("Скрипт"));
        QCOMPARE(records[0].command_or_script, QStringLiteral("deploy.sh"));
        QCOMPARE(RunResultMap::from_log_json(db.get_log_utf8(records[0].id)).entries(), run.entries());
        // Stored as the text a blocking write stores, not as a blob.
        QSqlQuery q(db.conn);
        // The first column tells text from blob. The second compares the stored bytes with what
        // to_log_json gives.
        QVERIFY(q.prepare("SELECT typeof(log_content), log_content = ? FROM history"));
        q.addBindValue(run.to_log_json());
        QVERIFY(q.exec() && q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("text"));
        QVERIFY(q.value(1).toBool());
        QVERIFY(reports.texts.isEmpty());
    }

    void failed_background_write_is_reported_once_and_kept()
    {
        HistoryDB db(db_path());
        // Fifty blocking records fill the history, so the next record needs the oldest one
        // deleted. The trigger aborts that delete, so every queued write fails.
        for (int i = 1; i <= 50; ++i) db.add_record("Команда", QString::number(i), "{}");
        exec_sql(db.conn, "CREATE TRIGGER no_trim BEFORE DELETE ON history BEGIN SELECT RAISE(ABORT, 'trim refused'); END");
        Reports reports;
        RunResultMap run;
        run.insert("a", "b");
        db.add_record_in_background("Команда", "51", run, reports.hook());
        db.add_record_in_background("Команда", "52", run, reports.hook());
        // wait_for_writes returns even though both writes failed.
        db.wait_for_writes();
        // Tried again every second: still one report, nothing changed.
        QTest::qWait(1300);
        QCOMPARE(reports.texts.size(), 1);
        QVERIFY2(reports.texts[0].contains("trim refused"), qPrintable(reports.texts[0]));
        // While the writes keep failing, neither queued run is listed: the newest id stays 50 and
        // the count stays 50.
        QCOMPARE(ids_of(db).first(), 50);
        QCOMPARE(ids_of(db).size(), 50);

        exec_sql(db.conn, "DROP TRIGGER no_trim");
        // Once the trigger is gone, both queued runs land in queue order, so 52 is newest and 51
        // comes right after it.
        QTRY_COMPARE(ids_of(db).first(), 52);
        QCOMPARE(db.get_all_records().at(1).command_or_script, QStringLiteral("51"));
        // Success adds no new report.
        QCOMPARE(reports.texts.size(), 1);
    }

    void file_that_cannot_be_opened_for_a_while_loses_no_run()
    {
        const QString folder = dir->filePath("base");
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + "/ssh_history.db";
        // The store is opened while the folder exists. Moving the folder away makes the writer's
        // own connection fail.
        HistoryDB db(path);
        // The writer opens its own connection with its first run: with the
        // folder gone, it cannot.
        QVERIFY(QDir().rename(folder, folder + "-away"));
        Reports reports;
        RunResultMap run;
        run.insert("a", "b");
        db.add_record_in_background("Команда", "first", run, reports.hook());
        db.wait_for_writes();
        db.add_record_in_background("Команда", "second", run, reports.hook());
        QTest::qWait(1300);
        {
            // The lock is held because the writer thread may still be appending a report.
            std::lock_guard lock(reports.mutex);
            QCOMPARE(reports.texts.size(), 1);
            QVERIFY2(reports.texts[0].contains("Cannot open history database"), qPrintable(reports.texts[0]));
        }

        QVERIFY(QDir().rename(folder + "-away", folder));
        // After the folder returns, both runs are stored, "second" as the newest, with its log
        // intact.
        QTRY_COMPARE(db.get_all_records().size(), 2);
        QCOMPARE(db.get_all_records().at(0).command_or_script, QStringLiteral("second"));
        QCOMPARE(RunResultMap::from_log_json(db.get_log_utf8(db.get_all_records().at(0).id)).entries(), run.entries());
    }

    void store_closed_right_after_a_write_keeps_the_run()
    {
        const RunResultMap run = large_run();
        {
            // The store is destroyed right after two large runs are queued. A new store on the
            // same file must still find both runs.
            HistoryDB db(db_path());
            // An empty hook is passed, so failures here go unreported.
            db.add_record_in_background("Команда", "first", run, {});
            db.add_record_in_background("Команда", "second", run, {});
        }
        HistoryDB db(db_path());
        const QList<HistoryRecord> records = db.get_all_records();
        QCOMPARE(records.size(), 2);
        QCOMPARE(records[0].command_or_script, QStringLiteral("second"));
        QCOMPARE(db.get_log_utf8(records[0].id), run.to_log_utf8());
    }
};

KESTRUNE_TEST_MAIN(TestHistoryWriter)
#include "test_history_writer.moc"
