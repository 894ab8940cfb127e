// Reachability history: what the watch reports as a change, the store's
// batching and pruning, availability of a hand-made sequence, the dialog and
// the node tooltip.

#include "monitor_fixture.h"
#include "support/test_main.h"

#include "map/default_icons.h"
#include "map/storage_paths.h"
#include "monitor/monitor_services.h"
#include "monitor/node_status_watch.h"
#include "monitor/reachability_history.h"
#include "monitor/reachability_history_dialog.h"
#include "monitor/reachability_timeline.h"

#include <QLabel>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTableWidget>
#include <optional>

namespace {

// All times in this file are milliseconds.
constexpr qint64 kHour = 3600LL * 1000;
constexpr qint64 kDay = 24 * kHour;
// A fixed clock value in milliseconds since the epoch keeps stored times and computed windows
// reproducible.
const qint64 kNow = 1'765'000'000'000LL;

// Rows in the file, read through a connection of its own.
int stored_rows(const QString& path)
{
    // -1 is returned when the file cannot be opened or the count cannot be read.
    int n = -1;
    {
        // A separate named connection counts only what is committed in the file, not what the
        // store still holds in memory.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("reader"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(QStringLiteral("SELECT COUNT(*) FROM status_changes"), db);
            if (q.next())
                n = q.value(0).toInt();
        }
    }
    // The QSqlDatabase handle goes out of scope in the block above before this call. Removing a
    // connection while a handle is alive makes Qt warn that it is still in use.
    QSqlDatabase::removeDatabase(QStringLiteral("reader"));
    return n;
}

// Builds a change with no round-trip time, and the DNS mark off unless given.
StatusChange change(qint64 at, const char* status, bool dns = false)
{
    return StatusChange{at, QString::fromLatin1(status), dns};
}

}  // namespace

class TestReachabilityHistory : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void watch_reports_only_changes();
    void store_batches_writes();
    void store_prunes_old_records_at_open();
    void round_trips_kept_and_old_files_take_them();
    void changes_include_the_state_before_and_unwritten_ones();
    void locked_file_loses_and_doubles_nothing();
    void availability_data();
    void availability();
    void dialog_shows_both_periods_and_the_changes();
    void tooltip_adds_day_availability();

private:
    // One folder shared by all tests. Each test uses its own file name, so no test sees another's
    // rows.
    QTemporaryDir dir_;
};

void TestReachabilityHistory::initTestCase()
{
    set_storage_base(test_home() + QStringLiteral("/program"));
    ensure_default_icons();
}

void TestReachabilityHistory::watch_reports_only_changes()
{
    QGraphicsScene scene;
    QString profile = QStringLiteral("office");
    // The lambda reads profile at each call. The rename case below changes it to show which
    // profile the watch keeps.
    NodeStatusWatch watch([&profile] { return profile; });
    qint64 now = kNow;
    // Every event is stamped with kNow through this clock.
    watch.clock = [&now] { return now; };
    QList<NodeStatusEvent> events;
    connect(&watch, &NodeStatusWatch::status_changed, this, [&events](const NodeStatusEvent& e) { events << e; });

    auto* node = new ComputerNode(0, 0, QStringLiteral("srv"), QStringLiteral("127.0.0.1"), QString(),
                                  QStringLiteral("PC"), true, 10, 3);
    auto* idle = new ComputerNode(0, 0, QStringLiteral("idle"), QStringLiteral("127.0.0.2"), QString(),
                                  QStringLiteral("PC"), false, 10, 3);
    scene.addItem(node);
    scene.addItem(idle);
    watch.watch(node);
    watch.watch(idle);

    // The first check of a node is reported with an empty previous status.
    node->on_ping_result(node, 3, 3, false);  // first check: reported
    for (int i = 0; i < 100; ++i)
        node->on_ping_result(node, 3, 3, false);  // probes, no change
    // Same colour, but the change of DNS mark counts as a change: events 1 and 2 are both red.
    node->on_ping_result(node, 0, 3, true);        // red with the DNS mark
    node->on_ping_result(node, 0, 3, false);       // still red, mark gone
    node->set_global_pause(true);                  // black
    idle->apply_tracking();                        // untracked: never reported
    idle->update_icon();
    // Four events: green, red with the mark, red without it, and black. The 100 repeated greens
    // and the untracked node add none.
    QCOMPARE(events.size(), 4);
    QCOMPARE(events[0].previous, QString());
    QCOMPARE(events[0].status, QStringLiteral("green"));
    QCOMPARE(events[1].status, QStringLiteral("red"));
    QVERIFY(events[1].dns_error);
    QCOMPARE(events[2].status, QStringLiteral("red"));
    QVERIFY(!events[2].dns_error);
    QCOMPARE(events[3].status, QStringLiteral("black"));
    for (const NodeStatusEvent& e : events) {
        QCOMPARE(e.profile, QStringLiteral("office"));
        QCOMPARE(e.ip, QStringLiteral("127.0.0.1"));
        QCOMPARE(e.name, QStringLiteral("srv"));
        QCOMPARE(e.at_ms, kNow);
    }

    // A rename ends the old key; deletion ends the new one. The profile is
    // the one current when the node was first met.
    node->set_global_pause(false);
    // The node is brought back to green before the list is cleared, so the rename starts from a
    // known status.
    node->on_ping_result(node, 3, 3, false);
    events.clear();
    // Changed before the rename. events[1] still carries "office", the profile current when the
    // node was first met.
    profile = QStringLiteral("other");
    NodeData d = node->node_data();
    d.name = QStringLiteral("srv-new");
    // A rename ends the old name with "off", then reports the current status under the new name.
    node->apply_node_data(d);
    QCOMPARE(events.size(), 2);
    QCOMPARE(events[0].status, QStringLiteral("off"));
    QCOMPARE(events[0].name, QStringLiteral("srv"));
    QCOMPARE(events[1].name, QStringLiteral("srv-new"));
    QCOMPARE(events[1].profile, QStringLiteral("office"));
    // Deleting reports "off" for the new name, and the event no longer points at the node.
    delete node;
    QCOMPARE(events.size(), 3);
    QCOMPARE(events[2].status, QStringLiteral("off"));
    QCOMPARE(events[2].name, QStringLiteral("srv-new"));
    QVERIFY(!events[2].node);
}

void TestReachabilityHistory::store_batches_writes()
{
    const QString path = dir_.filePath(QStringLiteral("batch.db"));
    // The store's flush timer waits one second.
    ReachabilityHistory history(path, kNow);
    QCOMPARE(history.flush_timer->interval(), 1000);
    history.record(QStringLiteral("p"), QStringLiteral("127.0.0.1"), QStringLiteral("a"), change(kNow, "green"));
    // The wait lets the event loop run for 400 ms without reaching the flush, so the later two
    // records join the first batch.
    QTest::qWait(400);
    history.record(QStringLiteral("p"), QStringLiteral("127.0.0.1"), QStringLiteral("a"), change(kNow + 1, "red"));
    history.record(QStringLiteral("p"), QStringLiteral("127.0.0.2"), QStringLiteral("b"), change(kNow + 2, "red"));
    QCOMPARE(history.pending_count(), 3);
    QCOMPARE(stored_rows(path), 0);  // nothing written yet
    // One transaction for all three, a second after the first.
    QTRY_COMPARE_WITH_TIMEOUT(stored_rows(path), 3, 2000);
    QCOMPARE(history.pending_count(), 0);
    // The timer stops once the pending queue is empty.
    QVERIFY(!history.flush_timer->isActive());

    // Closing writes what is waiting.
    {
        // A second store on the same file. Leaving the scope writes its pending record without any
        // timer.
        ReachabilityHistory again(path, kNow);
        again.record(QStringLiteral("p"), QStringLiteral("127.0.0.1"), QStringLiteral("a"), change(kNow + 3, "green"));
    }
    // Three rows from the batch plus one from the closing store.
    QCOMPARE(stored_rows(path), 4);
}

void TestReachabilityHistory::store_prunes_old_records_at_open()
{
    const QString path = dir_.filePath(QStringLiteral("prune.db"));
    {
        // Opened with a clock 100 days earlier, so none of the four records is old at this open.
        ReachabilityHistory history(path, kNow - 100 * kDay);
        // Ages relative to kNow: 95, 91 and 89 days and one hour.
        for (const qint64 age : {95 * kDay, 91 * kDay, 89 * kDay, kHour})
            history.record(QStringLiteral("p"), QStringLiteral("127.0.0.1"), QStringLiteral("a"),
                           change(kNow - age, "green"));
    }
    QCOMPARE(stored_rows(path), 4);
    ReachabilityHistory history(path, kNow);
    // Reopening at kNow drops the 95- and 91-day rows and keeps the 89-day and one-hour rows, so
    // the cutoff lies between 89 and 91 days.
    QCOMPARE(stored_rows(path), 2);
    const QList<StatusChange> kept =
        history.changes(QStringLiteral("p"), QStringLiteral("127.0.0.1"), QStringLiteral("a"), 0, kNow);
    QCOMPARE(kept.size(), 2);
    QCOMPARE(kept[0].at_ms, kNow - 89 * kDay);
}

// A file written before round trips were kept gains the column; its rows
// read back without one, new rows with theirs, written or not.
void TestReachabilityHistory::round_trips_kept_and_old_files_take_them()
{
    const QString path = dir_.filePath(QStringLiteral("old.db"));
    {
        // Builds a file with the older table, which has no round-trip column, plus one red row an
        // hour before kNow.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("CREATE TABLE status_changes (profile TEXT NOT NULL, ip TEXT NOT NULL, "
                                      "name TEXT NOT NULL, at_ms INTEGER NOT NULL, status TEXT NOT NULL, "
                                      "dns_error INTEGER NOT NULL DEFAULT 0)")));
        QVERIFY(q.exec(QStringLiteral("INSERT INTO status_changes VALUES ('p', '127.0.0.1', 'a', %1, 'red', 0)")
                           .arg(kNow - kHour)));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("old"));

    const QString p = QStringLiteral("p"), ip = QStringLiteral("127.0.0.1"), name = QStringLiteral("a");
    {
        ReachabilityHistory history(path, kNow);
        // The fourth field is the round-trip time, kept as an optional.
        history.record(p, ip, name, StatusChange{kNow - 2, QStringLiteral("green"), false, 0.4});
        history.record(p, ip, name, StatusChange{kNow - 1, QStringLiteral("yellow"), false, 12.25});
        // The first two records reach the file. The third stays pending.
        history.flush();
        history.record(p, ip, name, StatusChange{kNow, QStringLiteral("green"), false, 0.05});  // unwritten
        const QList<StatusChange> read = history.changes(p, ip, name, 0, kNow + 1);
        // Four rows: the old one, two written, and one still pending.
        QCOMPARE(read.size(), 4);
        // The old row has no round-trip value, so its optional is empty.
        QVERIFY(!read[0].rtt_ms);
        QCOMPARE(read[1].rtt_ms.value_or(-1), 0.4);
        QCOMPARE(read[2].rtt_ms.value_or(-1), 12.25);
        QCOMPARE(read[3].rtt_ms.value_or(-1), 0.05);
    }
    // Opened again: the column is there once, and an old-style insert that
    // does not name it still works.
    ReachabilityHistory again(path, kNow);
    // The pending row was written when the first store closed, and reopening a file that already
    // has the column does not fail.
    QCOMPARE(stored_rows(path), 4);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        // An insert naming only the old columns still succeeds, so the added column accepts a
        // missing value.
        QVERIFY(q.exec(QStringLiteral("INSERT INTO status_changes (profile, ip, name, at_ms, status, dns_error) "
                                      "VALUES ('p', '127.0.0.1', 'a', %1, 'red', 0)")
                           .arg(kNow + 5)));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("old"));
    const QList<StatusChange> all = again.changes(p, ip, name, 0, kNow + 10);
    QCOMPARE(all.size(), 5);
    // The row inserted without the column reads back with no round-trip time.
    QVERIFY(!all.last().rtt_ms);
}

void TestReachabilityHistory::changes_include_the_state_before_and_unwritten_ones()
{
    ReachabilityHistory history(dir_.filePath(QStringLiteral("query.db")), kNow);
    const QString p = QStringLiteral("p"), ip = QStringLiteral("127.0.0.1"), name = QStringLiteral("a");
    history.record(p, ip, name, change(kNow - 3 * kDay, "red"));
    history.record(p, ip, name, change(kNow - 2 * kDay, "green"));
    history.record(p, QStringLiteral("127.0.0.9"), name, change(kNow - 2 * kDay, "red"));  // another node
    history.flush();
    history.record(p, ip, name, change(kNow - kHour, "red"));  // not yet written

    // Query for the last day only.
    const QList<StatusChange> day = history.changes(p, ip, name, kNow - kDay, kNow);
    // Two entries: the latest change before the window (green, two days ago) as the opening state,
    // and the pending red. The red from three days ago and the other address are left out.
    QCOMPARE(day.size(), 2);
    QCOMPARE(day[0].at_ms, kNow - 2 * kDay);  // the status the day began with
    QCOMPARE(day[0].status, QStringLiteral("green"));
    QCOMPARE(day[1].status, QStringLiteral("red"));
    // The profile is part of the key, so another profile sees none of these.
    QCOMPARE(history.changes(QStringLiteral("other"), ip, name, 0, kNow).size(), 0);
}

// Another connection holds the file's write lock: the writer's try fails,
// the dialog's read still sees the change (once), and the writer gets it
// into the file once the lock is gone.
void TestReachabilityHistory::locked_file_loses_and_doubles_nothing()
{
    const QString path = dir_.filePath(QStringLiteral("locked.db"));
    ReachabilityHistory history(path, kNow);
    const QString p = QStringLiteral("p"), ip = QStringLiteral("127.0.0.1"), name = QStringLiteral("a");
    {
        QSqlDatabase locker = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
        locker.setDatabaseName(path);
        QVERIFY(locker.open());
        // BEGIN IMMEDIATE takes the file's write lock and holds it until the rollback.
        QVERIFY(QSqlQuery(locker).exec(QStringLiteral("BEGIN IMMEDIATE")));

        history.record(p, ip, name, change(kNow, "red"));
        // This flush cannot write under the lock, so the record stays pending.
        history.flush();
        // The read merges pending records with the file, and the red change appears once.
        const QList<StatusChange> seen = history.changes(p, ip, name, 0, kNow + 1);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].status, QStringLiteral("red"));
        history.record(p, ip, name, change(kNow + 1, "green"));  // waits behind the failed batch
        history.flush();

        // Releasing the lock lets the store's next attempt write both pending records.
        QVERIFY(QSqlQuery(locker).exec(QStringLiteral("ROLLBACK")));
        locker.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("locker"));
    // The polling covers the store's retry. Exactly two rows show the failed batch was not written
    // twice.
    QTRY_COMPARE_WITH_TIMEOUT(stored_rows(path), 2, 5000);
    const QList<StatusChange> after = history.changes(p, ip, name, 0, kNow + 2);
    QCOMPARE(after.size(), 2);
    QCOMPARE(after[0].status, QStringLiteral("red"));
    QCOMPARE(after[1].status, QStringLiteral("green"));
}

void TestReachabilityHistory::availability_data()
{
    QTest::addColumn<QList<StatusChange>>("changes");
    QTest::addColumn<double>("expected");  // -1: no data
    // The period is [0, 100) in these rows.
    QTest::newRow("up all the time") << QList<StatusChange>{change(-50, "green")} << 100.0;
    // Red from 50 to 75 is 25 of 100 down.
    QTest::newRow("down a quarter") << QList<StatusChange>{change(0, "green"), change(50, "red"), change(75, "green")}
                                    << 75.0;
    // Yellow from 0 to 40 is up and red from 40 to 100 is down, giving 40.
    QTest::newRow("partial replies count as reachable")
        << QList<StatusChange>{change(0, "yellow"), change(40, "red")} << 40.0;
    // Known time is red 20–40 and green 60–80. Black 40–60, off 80–100 and the unknown 0–20 are
    // left out, so 20 of 40 is 50.
    QTest::newRow("pause and unknown time left out")
        << QList<StatusChange>{change(20, "red"), change(40, "black"), change(60, "green"), change(80, "off")}
        << 50.0;
    // Red with the DNS mark from 0 to 90 is down and green from 90 to 100 is up, giving 10.
    QTest::newRow("unresolvable name is down") << QList<StatusChange>{change(0, "red", true), change(90, "green")}
                                               << 10.0;
    QTest::newRow("nothing known") << QList<StatusChange>{} << -1.0;
    // Only paused time leaves no measured time and so no value.
    QTest::newRow("only paused") << QList<StatusChange>{change(0, "black")} << -1.0;
}

void TestReachabilityHistory::availability()
{
    QFETCH(QList<StatusChange>, changes);
    QFETCH(double, expected);
    // status_spans cuts the changes into spans over [0, 100). availability_percent gives no value
    // when no span counts.
    const std::optional<double> got = availability_percent(status_spans(changes, 0, 100));
    if (expected < 0) {
        QVERIFY(!got);
        QCOMPARE(availability_text(got), QStringLiteral("нет данных"));
    } else {
        QVERIFY(got);
        // An exact comparison works because every row yields an exact fraction.
        QCOMPARE(*got, expected);
    }
}

void TestReachabilityHistory::dialog_shows_both_periods_and_the_changes()
{
    ReachabilityHistory history(dir_.filePath(QStringLiteral("dialog.db")), kNow);
    const QString p = QStringLiteral("p"), ip = QStringLiteral("127.0.0.1"), name = QStringLiteral("Сервер");
    // The green from eight days ago gives the week its opening state.
    history.record(p, ip, name, change(kNow - 8 * kDay, "green"));   // before the week
    history.record(p, ip, name, change(kNow - 6 * kDay, "red"));     // a day down
    history.record(p, ip, name, change(kNow - 5 * kDay, "green"));
    // Down from six hours ago until 1 ms before kNow is a quarter of the day, shown as 75,0 % with
    // a decimal comma.
    history.record(p, ip, name, change(kNow - 6 * kHour, "red"));    // a quarter of today
    history.record(p, ip, name, change(kNow - 3 * kHour, "red", true));
    history.record(p, ip, name, change(kNow - 0 * kHour - 1, "green"));

    ReachabilityHistoryDialog dialog(history, p, ip, name, kNow);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("История доступности — Сервер"));
    QCOMPARE(dialog.day_label->text(), QStringLiteral("Последние 24 часа — доступность: 75,0 %"));
    // 7 days, of which 1 day + 6 hours down.
    QCOMPARE(dialog.week_label->text(),
             QStringLiteral("Последние 7 дней — доступность: %1 %")
                 .arg(QString::number(100.0 * (7 * 24 - 30) / (7 * 24), 'f', 1).replace('.', ',')));
    // Rows run newest first: row 0 is the last green and row 4 the red from six days ago.
    QCOMPARE(dialog.changes_table->rowCount(), 5);  // the change before the week is not listed
    QCOMPARE(dialog.changes_table->item(0, 1)->text(), QStringLiteral("доступен"));
    QCOMPARE(dialog.changes_table->item(1, 1)->text(), QStringLiteral("недоступен (имя не найдено)"));
    QCOMPARE(dialog.changes_table->item(4, 1)->text(), QStringLiteral("недоступен"));

    // Pointing into the timeline names the span and its times.
    dialog.day_timeline->resize(804, 50);
    // The test maps time to x as 4 + 800 × h / 24, with h counted from the start of the 24-hour
    // window. 20/24 falls four hours before now inside the red span, and 1/24 falls 23 hours
    // before now in green.
    const QString hover = dialog.day_timeline->text_at(4 + 800 * 20 / 24);  // 4 hours ago
    QVERIFY2(hover.endsWith(QStringLiteral("недоступен")), qPrintable(hover));
    QVERIFY(dialog.day_timeline->text_at(4 + 800 * 1 / 24).endsWith(QStringLiteral("доступен")));
}

void TestReachabilityHistory::tooltip_adds_day_availability()
{
    // A workspace profile with one tracked node whose name cannot resolve.
    MonitorWorkspace ws;
    ws.write_profile(QStringLiteral("tips"),
                     profile_data({node_record(QStringLiteral("web"), QStringLiteral("web.invalid"), true, 10, 1)},
                                  true));
    ws.select(QStringLiteral("tips"));
    ComputerNode* node = ws.node_named(QStringLiteral("web"));
    QVERIFY(node);
    MonitorServices* services = ws.window->monitor_services;
    QVERIFY(services->history);
    // tooltip_for returns an empty string while the node has no history.
    QCOMPARE(services->tooltip_for(node), QString());  // no history yet

    // tooltip_for takes no time argument, so the records are placed around the real current time.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    services->history->record(QStringLiteral("tips"), node->ip, node->name, change(now - 2 * kDay, "green"));
    services->history->record(QStringLiteral("tips"), node->ip, node->name, change(now - 6 * kHour, "red", true));
    // Black from now on: six red hours out of 24 give 75 %.
    services->history->record(QStringLiteral("tips"), node->ip, node->name, change(now, "black"));
    QCOMPARE(services->tooltip_for(node), QStringLiteral("Доступность за 24 ч: 75,0 %"));
    node->setToolTip(QStringLiteral("Не удалось найти сервер"));
    // An existing tooltip is kept, and availability is added on a new line.
    QCOMPARE(services->tooltip_for(node), QStringLiteral("Не удалось найти сервер\nДоступность за 24 ч: 75,0 %"));
}

KESTRUNE_TEST_MAIN(TestReachabilityHistory)
#include "test_reachability_history.moc"
