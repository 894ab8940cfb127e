// Keeping up: the per-tick setting (read leniently, applied at start and
// after the settings dialog), the tick using it, and the lag message, by an
// injected clock and end to end with a stub ping that sleeps.

#include "monitor_fixture.h"
#include "support/test_main.h"

#include "map/default_icons.h"
#include "map/storage_paths.h"
#include "monitor/monitor_load.h"
#include "monitor/monitor_services.h"

#include <QLabel>
#include <QSignalSpy>
#include <QThreadPool>

class TestMonitorLag : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void per_tick_read_leniently_data();
    void per_tick_read_leniently();
    void per_tick_applied_at_start_and_after_settings();
    void tick_starts_per_tick_checks();
    void lag_counts_waiting_from_last_completed_check();
    void hint_data();
    void hint();
    void lag_message_comes_and_goes_with_a_slow_ping();
};

void TestMonitorLag::initTestCase()
{
    // Storage is pointed under the test home before any workspace or window is built, and the
    // default icons are made there once for every test.
    set_storage_base(test_home() + QStringLiteral("/program"));
    ensure_default_icons();
}

void TestMonitorLag::cleanup()
{
    // Waits for probes still running on the shared pool, then delivers the results they posted, so
    // no worker or queued result from one test reaches the next; processing events first would
    // miss results posted afterwards.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    // The slow-ping test lowers the global pool to one thread, and this puts it back at 10 for the
    // tests that follow.
    QThreadPool::globalInstance()->setMaxThreadCount(10);
}

// Rows trace the lenient read: absent, non-numeric and fractional values give the default 3, text
// is trimmed so " 25 " gives 25, and numbers are clamped to 1..100, so 0 gives 1 and 1000 gives
// 100.
void TestMonitorLag::per_tick_read_leniently_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expected");
    QTest::newRow("absent") << QVariant() << 3;
    QTest::newRow("number") << QVariant(10) << 10;
    QTest::newRow("text") << QVariant(QStringLiteral(" 25 ")) << 25;
    QTest::newRow("not a number") << QVariant(QStringLiteral("many")) << 3;
    QTest::newRow("fraction") << QVariant(QStringLiteral("2.5")) << 3;
    QTest::newRow("below range") << QVariant(0) << 1;
    QTest::newRow("above range") << QVariant(1000) << 100;
}

void TestMonitorLag::per_tick_read_leniently()
{
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    auto config = open_settings_scope(QStringLiteral("AppConfig"));
    // Cleared before and after each row so a value from an earlier row or test cannot decide this
    // one.
    config->clear();
    // For the absent row the key is never written, rather than stored empty.
    if (stored.isValid())
        config->setValue(QStringLiteral("ping_per_tick"), stored);
    QCOMPARE(read_ping_per_tick(*config), expected);
    config->clear();
}

void TestMonitorLag::per_tick_applied_at_start_and_after_settings()
{
    {
        auto config = open_settings_scope(QStringLiteral("AppConfig"));
        config->clear();
        config->setValue(QStringLiteral("ping_per_tick"), QStringLiteral("oops"));
    }
    MonitorWorkspace ws;  // clears AppConfig first: default
    QCOMPARE(ws.window->ping_coordinator->per_tick, 3);
    {
        // Written after construction, an unreadable value must still leave the coordinator at 3
        // when the settings are applied again.
        auto config = open_settings_scope(QStringLiteral("AppConfig"));
        config->setValue(QStringLiteral("ping_per_tick"), QStringLiteral("oops"));
    }
    ws.window->apply_global_settings();
    QCOMPARE(ws.window->ping_coordinator->per_tick, 3);
    {
        auto config = open_settings_scope(QStringLiteral("AppConfig"));
        config->setValue(QStringLiteral("ping_per_tick"), 12);
    }
    ws.window->apply_global_settings();  // what open_settings runs after OK
    QCOMPARE(ws.window->ping_coordinator->per_tick, 12);

    // A second application built on the same base reads the stored 12 at construction, so the
    // setting is applied at start as well.
    NetworkMapApp next(ws.base.path());
    QCOMPARE(next.ping_coordinator->per_tick, 12);
    open_settings_scope(QStringLiteral("AppConfig"))->clear();
}

void TestMonitorLag::tick_starts_per_tick_checks()
{
    TickHarness h;
    for (int i = 0; i < 25; ++i)
        h.add(QStringLiteral("n%1").arg(i, 2, 10, QLatin1Char('0')));
    QCOMPARE(h.tick().size(), 3);  // the built default
    h.coordinator.per_tick = 10;
    // n00..n02 went first; nothing has been answered, so those stay out and the next ten in name
    // order follow.
    QCOMPARE(h.tick(), (QStringList{"n03", "n04", "n05", "n06", "n07", "n08", "n09", "n10", "n11", "n12"}));
    h.coordinator.per_tick = 100;
    // 25 − 3 − 10 = 12 remain, fewer than the limit of 100.
    QCOMPARE(h.tick().size(), 12);  // all that are left
    // Every node is now in flight and none was answered, so nothing is sent.
    QCOMPARE(h.tick().size(), 0);
}

void TestMonitorLag::lag_counts_waiting_from_last_completed_check()
{
    TickHarness h;
    QSignalSpy changes(&h.coordinator, &PingCoordinator::lag_changed);
    ComputerNode* a = h.add(QStringLiteral("a"), true, 10);
    ComputerNode* b = h.add(QStringLiteral("b"), true, 10);
    ComputerNode* off = h.add(QStringLiteral("off"), false, 10);
    Q_UNUSED(off);
    // With one check per tick, b is queued at the first tick but sent only at the second.
    h.coordinator.per_tick = 1;

    QCOMPARE(h.tick(), QStringList{"a"});  // waiting counted from here
    h.answer(h.worker_for(QStringLiteral("a")), 3, 3);
    // The untracked node is not watched, so two of the three count.
    QCOMPARE(h.coordinator.load().watched, 2);
    QCOMPARE(h.coordinator.load().lagging, 0);

    // b was dispatched but never answered: it lags once it has waited more
    // than twice its interval, queued time included. a answers in time.
    h.now += 1000;
    QCOMPARE(h.tick(), QStringList{"b"});
    // The loop ends 21 s after the first tick: from b's own dispatch only 20 s have passed, not
    // more than twice its 10 s interval, so it lags only because the queued second counts.
    for (int s = 0; s < 20; ++s) {
        h.now += 1000;
        h.tick();
        if (PingWorker* w = h.worker_for(QStringLiteral("a")); w && a->is_pinging)
            h.answer(w, 3, 3);
    }
    QCOMPARE(h.coordinator.load().lagging, 1);
    // The signal fired once, when the lagging count went from 0 to 1, not at each of the later
    // ticks.
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.last().first().value<MonitorLoad>().lagging, 1);

    // Its result ends the lag at the next check.
    h.answer(h.worker_for(QStringLiteral("b")), 3, 3);
    h.now += 1000;
    h.tick();
    QCOMPARE(h.coordinator.load().lagging, 0);
    QCOMPARE(changes.size(), 2);

    // A paused node does not lag, and its waiting starts anew when resumed.
    b->set_global_pause(true);
    for (int s = 0; s < 30; ++s) {
        h.now += 1000;
        h.tick();
        for (const auto& w : h.submitted)
            if (w->node_id == a->node_id() && a->is_pinging)
                h.answer(w.get(), 3, 3);
    }
    // Over 30 s the paused b never lags, and it drops out of the watched count, leaving only a.
    QCOMPARE(h.coordinator.load().lagging, 0);
    QCOMPARE(h.coordinator.load().watched, 1);
}

void TestMonitorLag::hint_data()
{
    QTest::addColumn<int>("nodes");
    QTest::addColumn<bool>("beyond");
    QTest::newRow("300 nodes: the settings help") << 300 << false;
    QTest::newRow("1000 nodes: intervals must grow") << 1000 << true;
}

// Worked rows: 300 nodes at 10 s give 30 checks a second and, at 2 s each, 60 busy threads, below
// the 100 available; 1000 nodes give 100 checks and 200 busy threads, beyond them.
void TestMonitorLag::hint()
{
    QFETCH(int, nodes);
    QFETCH(bool, beyond);
    // Loopback nodes at 10 s with 3 probes: a check holds a thread for 2 s.
    MonitorLoad load;
    load.watched = nodes;
    // Half the nodes lag, so the message names 150 or 500.
    load.lagging = nodes / 2;
    load.checks_per_s = nodes / 10.0;
    load.threads_busy = nodes / 10.0 * 2.0;
    load.per_tick = 3;
    load.threads = 100;
    QCOMPARE(lag_message(load),
             QStringLiteral("Мониторинг отстаёт: %1 узлов проверяются реже заданного интервала").arg(nodes / 2));
    // Exactly one of the two texts is expected in the hint, chosen by the row's beyond flag.
    QCOMPARE(lag_hint(load).contains(QStringLiteral("Проверок за такт")), !beyond);
    QCOMPARE(lag_hint(load).contains(QStringLiteral("увеличьте интервал")), beyond);
    // The same ~50 is expected in both rows, so this figure does not follow the node count.
    QVERIFY(lag_details(load).contains(QStringLiteral("~50 проверок в секунду")));
}

void TestMonitorLag::lag_message_comes_and_goes_with_a_slow_ping()
{
    // Each stub probe sleeps 3 s against the nodes' 1 s interval, so with one thread the checks
    // fall behind.
    StubPing stub("sleep 3; exit 0");
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    MonitorWorkspace ws;
    {
        auto config = open_settings_scope(QStringLiteral("AppConfig"));
        config->setValue(QStringLiteral("ping_threads"), 1);
    }
    ws.window->apply_global_settings();
    QList<QByteArray> records;
    for (int i = 0; i < 4; ++i)
        records << node_record(QStringLiteral("n%1").arg(i), QStringLiteral("127.0.0.1"), true, 1, 1);
    ws.write_profile(QStringLiteral("lag"), profile_data(records));
    ws.select(QStringLiteral("lag"));
    QLabel* label = ws.window->monitor_services->lag_label;

    // Visibility or text is accepted, so the check does not depend on the window being shown.
    QTRY_VERIFY_WITH_TIMEOUT(label->isVisible() || !label->text().isEmpty(), 15000);
    QVERIFY(label->text().startsWith(QStringLiteral("Мониторинг отстаёт: ")));
    QVERIFY(label->text().contains(QStringLiteral("узлов проверяются реже заданного интервала")));
    QVERIFY(label->text().contains(QStringLiteral("Проверок за такт")));

    // With an immediate answer and ten threads the backlog clears, and the label's text is
    // expected to empty within 20 s.
    stub.set("exit 0");
    {
        auto config = open_settings_scope(QStringLiteral("AppConfig"));
        config->setValue(QStringLiteral("ping_threads"), 10);
    }
    ws.window->apply_global_settings();
    QTRY_VERIFY_WITH_TIMEOUT(label->text().isEmpty(), 20000);
    // Cleared so the thread setting does not reach later tests.
    open_settings_scope(QStringLiteral("AppConfig"))->clear();
}

KESTRUNE_TEST_MAIN(TestMonitorLag)
#include "test_monitor_lag.moc"
