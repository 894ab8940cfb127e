/*
 * Tests the stored history of mass runs: the JSON log form of RunResultMap, the SQLite table kept
 * by HistoryDB, the HistoryDialog that lists it, and the way back from a stored run into
 * MultiDiffDialog. Before every test, init makes a fresh temporary directory, so each database
 * starts absent and vanishes afterwards. Database cases reach the connection through db.conn to
 * inspect the schema or to inject triggers. A second connection holds a lock when a locked write
 * is needed. Dialog cases open modal windows, which a zero-delay timer armed by on_next_modal
 * inspects and then rejects.
 */
#include "mass/history_db.h"
#include "mass/history_dialog.h"
#include "mass/multi_diff_dialog.h"
#include "mass/run_result_map.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"
#include "workspace/network_map_app.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

namespace {

// Keeps the order in which get_all_records returns records, which the tests expect to be newest
// first.
QList<qint64> ids_of(const HistoryDB& db)
{
    QList<qint64> ids;
    for (const HistoryRecord& r : db.get_all_records()) ids << r.id;
    return ids;
}

// Counts down from `from` to `to` inclusive. For example, range_down(51, 2) gives 51, 50, …, 2,
// which is fifty ids; the list is empty when from is below to.
QList<qint64> range_down(qint64 from, qint64 to)
{
    QList<qint64> out;
    for (qint64 i = from; i >= to; --i) out << i;
    return out;
}

// Runs one statement on the given connection and fails the current test with the driver's error
// text if it is refused.
void exec_sql(const QSqlDatabase& conn, const QString& sql)
{
    QSqlQuery q(conn);
    QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
}

// Runs `inspect` on the next modal dialog that opens, then closes it.
template <class Dialog>
void on_next_modal(std::function<void(Dialog*)> inspect, bool* seen)
{
    *seen = false;
    // The timer fires once an event loop runs, which is inside the modal exec started by the
    // caller's next action, so the active modal widget is the new dialog.
    QTimer::singleShot(0, [inspect, seen] {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        // If no dialog of the expected type is active, seen stays false and the caller's
        // QVERIFY(seen) fails.
        if (!dialog) return;
        *seen = true;
        inspect(dialog);
        // Rejecting ends the modal loop, so the caller's click can return.
        dialog->reject();
    });
}

}  // namespace

class TestRunHistory : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // The file name matches the one the main window is expected to use beside the program.
    QString db_path() const { return dir->filePath("ssh_history.db"); }

private Q_SLOTS:
    // Replacing the pointer deletes the previous directory, so no test sees another's database.
    void init() { dir = std::make_unique<QTemporaryDir>(); }

    void log_json_keeps_order_and_characters()
    {
        // Keys go in out of alphabetical order, so the log must keep insertion order rather than
        // sort.
        RunResultMap map;
        map.insert("я", QString::fromUtf8("a\x01\x1f\x7f") + QChar(0x2028) + QString::fromUtf8("\"\\/é😀"));
        map.insert("b", "x");
        map.insert("a", "\n");
        // As a standard JSON writer gives it with ", " / ": " and non-ASCII kept.
        const QString expected = QString::fromUtf8("{\"я\": \"a\\u0001\\u001f\x7f") + QChar(0x2028)
                                 + QString::fromUtf8("\\\"\\\\/é😀\", \"b\": \"x\", \"a\": \"\\n\"}");
        QCOMPARE(map.to_log_json(), expected);
        QCOMPARE(RunResultMap::from_log_json(expected).entries(), map.entries());
    }

    // Each row is something other than exactly one JSON object whose members are all strings, and
    // from_log_json must throw for every one.
    void unreadable_logs_are_refused_data()
    {
        QTest::addColumn<QString>("log");
        QTest::newRow("not JSON") << "not json";
        QTest::newRow("array") << "[\"a\", \"b\"]";
        QTest::newRow("string") << "\"text\"";
        QTest::newRow("number member") << "{\"a\": \"x\", \"b\": 1}";
        QTest::newRow("null member") << "{\"a\": null}";
        QTest::newRow("truncated") << "{\"a\": \"x\"";
        QTest::newRow("object member") << "{\"a\": {\"b\": \"c\"}}";
        QTest::newRow("text after the object") << "{\"a\": \"x\"} {}";
    }
    void unreadable_logs_are_refused()
    {
        QFETCH(QString, log);
        QVERIFY_THROWS_EXCEPTION(std::exception, RunResultMap::from_log_json(log));
    }

    // The parser reads past the end of the text: room before the data (left
    // by a removal at the front) is no room at all. Under AddressSanitizer a
    // read past the buffer fails this test.
    void log_with_room_only_before_it_is_read_within_its_buffer()
    {
        // Forty members n0..n39 come first, followed by one last member whose value is padded.
        QByteArray json = "{";
        int members = 0;
        for (; members < 40; ++members)
            json += "\"n" + QByteArray::number(members) + "\": \"x\", ";
        const QByteArray last_key = "\"n" + QByteArray::number(members++) + "\": \"";
        // The text ends one byte into a block of the parser.
        const qsizetype fill = (64 - (json.size() + last_key.size() + 2) % 64 + 1) % 64;
        json += last_key + QByteArray(fill, 'x') + "\"}";
        QCOMPARE(json.size() % 64, 1);
        // The JSON sits behind 256 filler bytes in one allocation, and removing the filler moves
        // the data pointer forward instead of copying.
        QByteArray buffer;
        buffer.reserve(256 + json.size());
        buffer.append(QByteArray(256, '#'));
        buffer.append(json);
        const char* start = buffer.constData();
        buffer.remove(0, 256);
        QCOMPARE(buffer.constData(), start + 256);  // moved, not copied: the room is in front
        // Capacity still reports at least log_padding spare bytes, yet all of them lie in front of
        // the text.
        QVERIFY(buffer.capacity() - buffer.size() >= RunResultMap::log_padding);
        // All 41 members must be read, with the padded one last.
        const RunResultMap map = RunResultMap::from_log_json(buffer);
        QCOMPARE(map.entries().size(), members);
        QCOMPARE(map.entries().last().first, QStringLiteral("n%1").arg(members - 1));
    }

    // Inserting an existing name replaces its text but keeps the name at its first position.
    void a_second_result_replaces_the_first_in_place()
    {
        RunResultMap map;
        map.insert("a", "1");
        map.insert("b", "2");
        map.insert("a", "3");
        QCOMPARE(map.entries(), (QList<RunResultMap::Entry>{{"a", "3"}, {"b", "2"}}));
    }

    void table_has_the_stored_layout()
    {
        // Opening creates the file together with the history table.
        HistoryDB db(db_path());
        QVERIFY(QFile::exists(db_path()));
        QSqlQuery q(db.conn);
        QVERIFY(q.exec("PRAGMA table_info(history)"));
        QStringList columns;
        while (q.next()) columns << q.value(1).toString() + ' ' + q.value(2).toString();
        QCOMPARE(columns, (QStringList{"id INTEGER", "run_date TEXT", "run_type TEXT", "command_or_script TEXT",
                                       "log_content TEXT"}));
        QVERIFY(q.exec("SELECT sql FROM sqlite_master WHERE name = 'history'") && q.next());
        // AUTOINCREMENT makes SQLite never hand out the id of a deleted row again, which the id
        // test below relies on.
        QVERIFY(q.value(0).toString().contains("id INTEGER PRIMARY KEY AUTOINCREMENT"));
        // Debian's driver plugin uses the system library this program links
        // too: logs are read straight through its handle.
        QVERIFY(db.reads_logs_directly());
    }

    void records_round_trip_newest_first()
    {
        {
            // The inner scope closes this HistoryDB before the second one opens the same file.
            HistoryDB db(db_path());
            db.add_record("Команда", "uname -a", "{\"b\": \"1\", \"a\": \"2\"}");
            db.add_record("Скрипт", "check.sh", "{}");
        }
        HistoryDB db(db_path());  // a second opening finds them
        const QList<HistoryRecord> records = db.get_all_records();
        QCOMPARE(records.size(), 2);
        // The newest record, id 2, comes first.
        QCOMPARE(records[0].id, 2);
        QCOMPARE(records[0].run_type, QStringLiteral("Скрипт"));
        QCOMPARE(records[1].command_or_script, QStringLiteral("uname -a"));
        // run_date must be exactly the form YYYY-MM-DD HH:MM:SS, with nothing around it.
        static const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$");
        QVERIFY2(stamp.match(records[0].run_date).hasMatch(), qPrintable(records[0].run_date));
        // The log is stored as given, so parsing keeps the b-then-a key order.
        const RunResultMap map = RunResultMap::from_log_json(db.get_log(1));
        QCOMPARE(map.entries(), (QList<RunResultMap::Entry>{{"b", "1"}, {"a", "2"}}));
        // An unknown id reads as an empty string rather than throwing.
        QCOMPARE(db.get_log(99), QString());
    }

    void keeps_the_newest_50_and_never_reuses_ids()
    {
        HistoryDB db(db_path());
        for (int i = 1; i <= 51; ++i)
            db.add_record("Команда", QString::number(i), "{}");
        // Fifty-one inserts leave ids 51 down to 2: once the table passes fifty rows, the oldest
        // is dropped.
        QCOMPARE(ids_of(db), range_down(51, 2));
        QCOMPARE(db.get_log(1), QString());
        // With the highest id deleted, the next insert still gets 52, not 51.
        exec_sql(db.conn, "DELETE FROM history WHERE id = 51");
        db.add_record("Команда", "next", "{}");
        QCOMPARE(ids_of(db).first(), 52);
    }

    // The trim fails after the insert succeeded: the insert must go too.
    void failed_write_leaves_the_table_as_it_was()
    {
        HistoryDB db(db_path());
        // Fifty rows fill the table, so the next insert must trim one.
        for (int i = 1; i <= 50; ++i)
            db.add_record("Команда", QString::number(i), "{}");
        // The trigger aborts every DELETE, so the trim inside add_record fails after its insert
        // went through.
        exec_sql(db.conn, "CREATE TRIGGER no_trim BEFORE DELETE ON history BEGIN SELECT RAISE(ABORT, 'trim refused'); END");
        QVERIFY_THROWS_EXCEPTION(std::exception, db.add_record("Команда", "51", "{}"));
        // The throw leaves ids 50 to 1, so the insert was undone along with the failed trim.
        QCOMPARE(ids_of(db), range_down(50, 1));
        exec_sql(db.conn, "DROP TRIGGER no_trim");
        db.add_record("Команда", "after", "{}");
        // Once deletes work again, the next record takes id 51, so the undone insert used up no
        // id, and id 1 is trimmed.
        QCOMPARE(ids_of(db), range_down(51, 2));
    }

    void locked_database_fails_the_write_as_a_whole()
    {
        HistoryDB db(db_path());
        db.add_record("Команда", "first", "{}");
        {
            // A second named connection holds an exclusive transaction on the same file until the
            // ROLLBACK below.
            QSqlDatabase other = QSqlDatabase::addDatabase("QSQLITE", "locker");
            other.setDatabaseName(db_path());
            other.setConnectOptions("QSQLITE_BUSY_TIMEOUT=0");
            QVERIFY(other.open());
            exec_sql(other, "BEGIN EXCLUSIVE");
            try {
                db.add_record("Команда", "second", "{}");
                QFAIL("a locked database took the write");
            } catch (const std::exception& e) {
                // The exception text must mention the lock.
                QVERIFY2(QString::fromUtf8(e.what()).contains("locked"), e.what());
            }
            exec_sql(other, "ROLLBACK");
            other.close();
        }
        // A connection name can be removed only after every QSqlDatabase using it is gone, hence
        // the inner block around `other`.
        QSqlDatabase::removeDatabase("locker");
        // Only the first record exists, and once the lock is released db accepts writes again.
        QCOMPARE(ids_of(db), QList<qint64>{1});
        db.add_record("Команда", "third", "{}");
        QCOMPARE(ids_of(db).size(), 2);
    }

    void unopenable_file_fails_the_start()
    {
        // The folder does not exist, so the file cannot be opened and the constructor must throw.
        QVERIFY_THROWS_EXCEPTION(std::exception, HistoryDB(dir->filePath("no/such/folder/ssh_history.db")));
    }

    void dialog_lists_runs_newest_first()
    {
        HistoryDB db(db_path());
        {
            // A dialog over an empty table still has its four columns and no rows.
            HistoryDialog empty(&db);
            QCOMPARE(empty.table->rowCount(), 0);
            QCOMPARE(empty.table->columnCount(), 4);
        }
        db.add_record("Команда", "uptime", "{}");
        db.add_record("Скрипт", "<b>deploy.sh</b>", "{}");
        HistoryDialog dialog(&db);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("История Mass SSH"));
        // Equal minimum and maximum sizes fix the window at 900 by 500.
        QCOMPARE(dialog.minimumSize(), QSize(900, 500));
        QCOMPARE(dialog.maximumSize(), QSize(900, 500));
        QStringList headers;
        for (int c = 0; c < 4; ++c) headers << dialog.table->horizontalHeaderItem(c)->text();
        QCOMPARE(headers, (QStringList{"Дата", "Тип", "Команда / Скрипт", "Действие"}));
        QCOMPARE(dialog.table->columnWidth(0), 130);
        QCOMPARE(dialog.table->columnWidth(1), 130);
        QCOMPARE(dialog.table->columnWidth(2), 470);
        QVERIFY(dialog.table->horizontalHeader()->stretchLastSection());
        QCOMPARE(dialog.table->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(dialog.table->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(dialog.table->rowCount(), 2);
        // Row 0 holds the newest record, and its markup is shown as plain text.
        QCOMPARE(dialog.table->item(0, 1)->text(), QStringLiteral("Скрипт"));
        QCOMPARE(dialog.table->item(0, 2)->text(), QStringLiteral("<b>deploy.sh</b>"));
        QCOMPARE(dialog.table->item(1, 2)->text(), QStringLiteral("uptime"));
        // The last column holds a button widget per row rather than an item.
        auto* button = qobject_cast<QPushButton*>(dialog.table->cellWidget(1, 3));
        QVERIFY(button);
        QCOMPARE(button->text(), QStringLiteral("Посмотреть результат"));
    }

    void stored_run_reopens_in_arrival_order()
    {
        HistoryDB db(db_path());
        // Names go in out of alphabetical order and one result is a failure, yet the reopened
        // dialog must list all three in insertion order.
        RunResultMap run;
        run.insert("zeta", "ok");
        run.insert("alpha", "[ERROR] Отменено пользователем");
        run.insert("Узел 3", "ok\n");
        db.add_record("Команда", "true", run.to_log_json());
        HistoryDialog dialog(&db);
        QStringList shown;
        bool seen = false;
        // Armed before the click, the timer inspects the MultiDiffDialog the button opens modally
        // and then closes it.
        on_next_modal<MultiDiffDialog>([&](MultiDiffDialog* d) {
            for (int i = 0; i < d->detail_list->count(); ++i) shown << d->detail_list->item(i)->text();
        }, &seen);
        qobject_cast<QPushButton*>(dialog.table->cellWidget(0, 3))->click();
        QVERIFY(seen);
        QCOMPARE(shown, (QStringList{"zeta", "alpha", "Узел 3"}));
    }

    // An empty log gives a warning. Text that is not a JSON object of strings gives an error whose
    // text starts with a fixed prefix.
    void unreadable_or_missing_logs_are_reported_data()
    {
        QTest::addColumn<QString>("log");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("title");
        QTest::newRow("empty log") << "" << int(Prompt::Kind::Warning) << "Ошибка";
        QTest::newRow("not JSON") << "no json here" << int(Prompt::Kind::Error) << "Ошибка парсинга";
        QTest::newRow("JSON array") << "[\"a\"]" << int(Prompt::Kind::Error) << "Ошибка парсинга";
    }
    void unreadable_or_missing_logs_are_reported()
    {
        QFETCH(QString, log);
        QFETCH(int, kind);
        QFETCH(QString, title);
        HistoryDB db(db_path());
        db.add_record("Команда", "x", log);
        HistoryDialog dialog(&db);
        // Prompts are recorded from here on, so the click must raise exactly one.
        ScriptedPrompts prompts;
        qobject_cast<QPushButton*>(dialog.table->cellWidget(0, 3))->click();
        QCOMPARE(prompts.asked.size(), 1);
        QCOMPARE(int(prompts.last().kind), kind);
        QCOMPARE(prompts.last().title, title);
        if (prompts.last().kind == Prompt::Kind::Warning)
            QCOMPARE(prompts.last().text, QStringLiteral("Лог пуст или не найден в базе данных."));
        else
            QVERIFY2(prompts.last().text.startsWith(QStringLiteral("Не удалось разобрать лог:\n")) &&
                         prompts.last().text.size() > 26,
                     qPrintable(prompts.last().text));

        // A record that is gone by now reads as empty.
        prompts.asked.clear();
        // view_result accepts an id that never existed and takes the same empty-log path.
        dialog.view_result(12345);
        QCOMPARE(prompts.last().text, QStringLiteral("Лог пуст или не найден в базе данных."));
    }

    void main_window_keeps_the_history_beside_the_program()
    {
        QTemporaryDir base;
        // The window gets a base folder and must open ssh_history.db inside it.
        NetworkMapApp window(base.path());
        QVERIFY(window.history_db);
        QCOMPARE(window.history_db->path(), base.filePath("ssh_history.db"));
        QVERIFY(QFile::exists(base.filePath("ssh_history.db")));
        window.history_db->add_record("Команда", "hostname", "{\"a\": \"b\"}");
        int rows = -1;
        bool seen = false;
        // The history dialog must open modally, with the main window as its parent and the one
        // stored run as its only row.
        on_next_modal<HistoryDialog>([&](HistoryDialog* d) {
            rows = d->table->rowCount();
            QCOMPARE(d->parentWidget(), &window);
        }, &seen);
        window.btn_ssh_history->click();
        QVERIFY(seen);
        QCOMPARE(rows, 1);
    }
};

// A Q_OBJECT class defined in a .cpp needs its moc output included at the end, as the next line
// does.
KESTRUNE_TEST_MAIN(TestRunHistory)
#include "test_run_history.moc"
