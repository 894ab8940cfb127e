// Change alerts: down and back up, one summary for many nodes at once, none
// while paused or switched off, and the status bar line where there is no
// system tray (as here, offscreen).

#include "monitor_fixture.h"
#include "support/test_main.h"

#include "map/default_icons.h"
#include "map/storage_paths.h"
#include "monitor/change_alerts.h"
#include "monitor/monitor_services.h"
#include "monitor/node_status_watch.h"

#include <QMainWindow>
#include <QStatusBar>

namespace {

// One alert_sent emission, kept in order in `sent` so tests can count alerts and read each one's
// title and text.
struct Alerted {
    QString title;
    QString text;
};

// Nodes on a scene, watched, with alerts into a window's status bar.
struct AlertHarness {
    // Declared before `alerts`, which takes this window's status bar at construction, so the
    // window must already exist when that member is built.
    QMainWindow window;
    QGraphicsScene scene;
    NodeStatusWatch watch{[] { return QStringLiteral("office"); }};
    ChangeAlerts alerts{window.statusBar()};
    QList<Alerted> sent;
    QList<ComputerNode*> nodes;

    AlertHarness()
    {
        // Without this link the watch's status changes never reach the alerts and every test would
        // see zero alerts.
        QObject::connect(&watch, &NodeStatusWatch::status_changed, &alerts, &ChangeAlerts::on_change);
        // `alerts` is the context object, so the recording lambda is disconnected when the alerts
        // object goes.
        QObject::connect(&alerts, &ChangeAlerts::alert_sent, &alerts,
                         [this](const QString& t, const QString& x) { sent.append({t, x}); });
    }

    void add(int n)
    {
        for (int i = 0; i < n; ++i) {
            // Names and addresses continue from the current count, so a later add(1) after twenty
            // nodes gives "n21" at 127.0.0.21.
            auto* node = new ComputerNode(0, 0, QStringLiteral("n%1").arg(nodes.size() + 1),
                                          QStringLiteral("127.0.0.%1").arg(nodes.size() + 1), QString(),
                                          QStringLiteral("PC"), true, 10, 3);
            scene.addItem(node);
            watch.watch(node);
            nodes << node;
        }
    }

    // Every node gets the same result out of 3 at once, as if one tick had answered them all;
    // results(1) is one reply of three.
    void results(int successes)
    {
        for (ComputerNode* node : nodes)
            node->on_ping_result(node, successes, 3, false);
    }

    // What the gathering window sends once it closes.
    void settle() { QTRY_VERIFY_WITH_TIMEOUT(!alerts.gather_timer->isActive(), 2000); }
};

}  // namespace

class TestChangeAlerts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void down_then_up_gives_two_alerts();
    void twenty_down_in_one_tick_give_one_summary();
    void first_result_after_start_is_no_news();
    void none_while_paused_or_switched_off();
    void count_words_data();
    void count_words();
    void setting_switches_alerts_in_the_window();
};

void TestChangeAlerts::initTestCase()
{
    set_storage_base(test_home() + QStringLiteral("/program"));
    ensure_default_icons();
}

void TestChangeAlerts::down_then_up_gives_two_alerts()
{
    AlertHarness h;
    h.add(1);
    h.results(3);  // up: no news
    // Waits up to 2000 ms for the gathering timer to stop, after which anything gathered has been
    // sent.
    h.settle();
    QCOMPARE(h.sent.size(), 0);

    h.results(0);
    // A repeated down result is no change, so the count stays at one.
    h.results(0);  // still down: one alert only
    h.settle();
    QCOMPARE(h.sent.size(), 1);
    QCOMPARE(h.sent[0].title, QStringLiteral("Узел недоступен"));
    QVERIFY(h.sent[0].text.startsWith(QStringLiteral("«n1» (127.0.0.1) недоступен с ")));
    const QString line = h.window.statusBar()->currentMessage();
    QVERIFY2(line.contains(QStringLiteral("узел «n1» (127.0.0.1) недоступен с ")), qPrintable(line));
    // The status bar line starts with the time as hh:mm:ss and a dash.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d — ")).match(line).hasMatch());

    // One reply of three is not counted as back up; only the full 3 of 3 that follows sends the
    // second alert.
    h.results(1);  // partial replies: not yet back
    h.results(3);
    h.settle();
    QCOMPARE(h.sent.size(), 2);
    QCOMPARE(h.sent[1].title, QStringLiteral("Узел снова доступен"));
    QVERIFY(h.sent[1].text.startsWith(QStringLiteral("«n1» (127.0.0.1) снова доступен с ")));
}

void TestChangeAlerts::twenty_down_in_one_tick_give_one_summary()
{
    AlertHarness h;
    h.add(20);
    // The all-up round comes first so that the drop after it counts as a change rather than a
    // first result.
    h.results(3);
    h.results(0);
    h.settle();
    QCOMPARE(h.sent.size(), 1);
    // Twenty nodes fall in one gathering window; the text lists the first five and counts the
    // other 15 (20 − 5).
    QCOMPARE(h.sent[0].title, QStringLiteral("20 узлов недоступны"));
    QVERIFY(h.sent[0].text.startsWith(
        QStringLiteral("20 узлов недоступны: n1 (127.0.0.1), n2 (127.0.0.2), n3 (127.0.0.3), n4 (127.0.0.4), "
                       "n5 (127.0.0.5) и ещё 15")));

    // Back up and one more down at once: one summary of both.
    for (int i = 0; i < 20; ++i)
        h.nodes[i]->on_ping_result(h.nodes[i], i == 0 ? 0 : 3, 3, false);
    h.add(1);
    // The new node needs its own up result first, or its fall would be a first result and bring no
    // alert.
    h.nodes.last()->on_ping_result(h.nodes.last(), 3, 3, false);
    h.nodes.last()->on_ping_result(h.nodes.last(), 0, 3, false);
    h.settle();
    QCOMPARE(h.sent.size(), 2);
    // n1 was already down, so only n21's fall and the 19 recoveries are gathered.
    QCOMPARE(h.sent[1].title, QStringLiteral("1 узел недоступен, 19 узлов снова доступны"));
}

void TestChangeAlerts::first_result_after_start_is_no_news()
{
    AlertHarness h;
    h.add(3);
    // A node's first result after watching starts is its known state, even when it is down.
    h.results(0);  // down from the start: known, not news
    h.settle();
    QCOMPARE(h.sent.size(), 0);
    h.results(3);  // but coming back is
    h.settle();
    QCOMPARE(h.sent.size(), 1);
    QCOMPARE(h.sent[0].title, QStringLiteral("3 узла снова доступны"));
}

void TestChangeAlerts::none_while_paused_or_switched_off()
{
    AlertHarness h;
    h.add(2);
    h.results(3);
    for (ComputerNode* node : h.nodes)
        node->set_global_pause(true);
    // The nodes ignore results while paused, so after the pause the up round matches the last
    // known state and sends nothing.
    h.results(0);  // results during the pause are ignored by the nodes
    for (ComputerNode* node : h.nodes)
        node->set_global_pause(false);
    h.results(3);
    h.settle();
    QCOMPARE(h.sent.size(), 0);

    // Switched off, a real down-then-up sends nothing and leaves the status bar empty.
    h.alerts.enabled = false;
    h.results(0);
    h.results(3);
    h.settle();
    QCOMPARE(h.sent.size(), 0);
    QVERIFY(h.window.statusBar()->currentMessage().isEmpty());
}

void TestChangeAlerts::count_words_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("text");
    // Rows cover the plural forms: 1 and 21 take "узел", 3 and 104 take "узла", and 5, 11, 12 and
    // 111 take "узлов", with 11 and 12 not following their last digit.
    QTest::newRow("1") << 1 << QStringLiteral("1 узел");
    QTest::newRow("3") << 3 << QStringLiteral("3 узла");
    QTest::newRow("5") << 5 << QStringLiteral("5 узлов");
    QTest::newRow("11") << 11 << QStringLiteral("11 узлов");
    QTest::newRow("12") << 12 << QStringLiteral("12 узлов");
    QTest::newRow("21") << 21 << QStringLiteral("21 узел");
    QTest::newRow("104") << 104 << QStringLiteral("104 узла");
    QTest::newRow("111") << 111 << QStringLiteral("111 узлов");
}

void TestChangeAlerts::count_words()
{
    QFETCH(int, n);
    QFETCH(QString, text);
    QCOMPARE(nodes_count_text(n), text);
}

void TestChangeAlerts::setting_switches_alerts_in_the_window()
{
    MonitorWorkspace ws;
    // MonitorWorkspace cleared AppConfig, so alerts are on by default.
    QVERIFY(ws.window->monitor_services->alerts->enabled);
    // Both the string "false" and the boolean true are read as the setting.
    open_settings_scope(QStringLiteral("AppConfig"))->setValue(QStringLiteral("change_alerts"), QStringLiteral("false"));
    ws.window->apply_global_settings();
    QVERIFY(!ws.window->monitor_services->alerts->enabled);
    open_settings_scope(QStringLiteral("AppConfig"))->setValue(QStringLiteral("change_alerts"), true);
    ws.window->apply_global_settings();
    QVERIFY(ws.window->monitor_services->alerts->enabled);
    // Cleared so the changed key does not carry over into later tests.
    open_settings_scope(QStringLiteral("AppConfig"))->clear();
}

KESTRUNE_TEST_MAIN(TestChangeAlerts)
#include "test_change_alerts.moc"
