// Probes in flight while nodes are deleted and profiles are loaded, and while
// the coordinator itself goes away. Runs under ThreadSanitizer (label
// `concurrency`) and AddressSanitizer: a pool thread must never reach a node
// or its carrier, which may already be destroyed.

#include "monitor_fixture.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"

#include "map/default_icons.h"
#include "map/storage_paths.h"

#include <QCheckBox>
#include <QThreadPool>
#include <QTimer>

// QtTest's watchdog thread is stopped through Qt's own locks, which
// ThreadSanitizer cannot see, so the freeing of the watchdog at exit looks
// like a race. Same reason as the Qt lines of scripts/tsan.supp; this line
// belongs there.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Test.so.6\n";
}

namespace {

// Probes that stay in flight about a second (two real pings on loopback with
// the pause between them; first in the name order, so the first ticks send
// them), probes that answer at once (retries 0), a name that does not
// resolve, and an untracked node. About ten probes a second are due, within
// the fifteen the tick allows, so no node starves.
QByteArray busy_profile(const QString& prefix)
{
    QList<QByteArray> records;
    for (int i = 0; i < 12; ++i)
        records << node_record(QStringLiteral("%1 1 slow %2").arg(prefix).arg(i, 2, 10, QLatin1Char('0')),
                               QStringLiteral("127.0.0.%1").arg(1 + i % 4), true, 3, 2, 30.0 * i, 0);
    for (int i = 0; i < 10; ++i)
        records << node_record(QStringLiteral("%1 2 fast %2").arg(prefix).arg(i, 2, 10, QLatin1Char('0')),
                               QStringLiteral("127.0.0.1"), true, 2, 0, 30.0 * i, 60);
    records << node_record(prefix + QStringLiteral(" 3 nowhere"), QStringLiteral("nowhere.invalid"), true, 2, 2, 0, 120);
    records << node_record(prefix + QStringLiteral(" 4 off"), QStringLiteral("127.0.0.1"), false, 1, 2, 30, 120);
    return profile_data(records);
}

}  // namespace

class TestPingConcurrency : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void deletes_and_loads_while_probes_are_in_flight();
    void coordinator_and_scene_go_while_probes_run();
};

void TestPingConcurrency::initTestCase()
{
    set_storage_base(test_home() + QStringLiteral("/program"));
    ensure_default_icons();
}

void TestPingConcurrency::cleanup()
{
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

void TestPingConcurrency::deletes_and_loads_while_probes_are_in_flight()
{
    ScriptedPrompts prompts;
    prompts.fallback = [](const Prompt&) { return QVariant(int(QMessageBox::Yes)); };
    MonitorWorkspace ws;
    PingCoordinator* coordinator = ws.window->ping_coordinator;
    QVERIFY(coordinator->timer->isActive());
    ws.write_profile(QStringLiteral("A"), busy_profile(QStringLiteral("a")));
    ws.write_profile(QStringLiteral("B"), busy_profile(QStringLiteral("b")));

    int deleted_in_flight = 0;
    int cleared_in_flight = 0;
    for (int round = 0; round < 4; ++round) {
        ws.select(QStringLiteral("A"));
        QTest::qWait(900);  // about four ticks: a dozen probes under way
        QVERIFY(coordinator->in_flight_count() > 0);

        // Every other node goes, most of them with a probe under way.
        QList<ComputerNode*> doomed;
        const QList<ComputerNode*> all = ws.window->nodes();
        for (int i = 0; i < all.size(); i += 2) {
            doomed << all[i];
            deleted_in_flight += all[i]->is_pinging;
        }
        ws.window->mass_delete_nodes(doomed);
        QCOMPARE(ws.window->nodes().size(), all.size() - doomed.size());
        QTest::qWait(400);

        // A pause toggled back and forth while results arrive.
        ws.window->cb_pause->setChecked(true);
        QTest::qWait(100);
        ws.window->cb_pause->setChecked(false);

        for (ComputerNode* n : ws.window->nodes())
            cleared_in_flight += n->is_pinging;
        ws.select(QStringLiteral("B"));  // the scene is cleared under the probes
        QTest::qWait(600);
    }
    QVERIFY(deleted_in_flight > 0);
    QVERIFY(cleared_in_flight > 0);

    // The last load settles: its own results reach its nodes.
    ws.select(QStringLiteral("A"));
    ComputerNode* slow = ws.node_named(QStringLiteral("a 1 slow 11"));
    ComputerNode* fast = ws.node_named(QStringLiteral("a 2 fast 09"));
    ComputerNode* nowhere = ws.node_named(QStringLiteral("a 3 nowhere"));
    ComputerNode* off = ws.node_named(QStringLiteral("a 4 off"));
    QVERIFY(slow && fast && nowhere && off);
    QTRY_COMPARE_WITH_TIMEOUT(slow->status, QStringLiteral("green"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(fast->status, QStringLiteral("green"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(nowhere->status, QStringLiteral("red"), 20000);
    QVERIFY(nowhere->dns_error);
    QCOMPARE(off->status, QStringLiteral("black"));

    coordinator->stop();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCOMPARE(coordinator->in_flight_count(), 0);
    for (ComputerNode* n : ws.window->nodes())
        QVERIFY2(!n->is_pinging, qPrintable(n->name));
}

void TestPingConcurrency::coordinator_and_scene_go_while_probes_run()
{
    for (int round = 0; round < 3; ++round) {
        auto scene = std::make_unique<QGraphicsScene>();
        auto coordinator = std::make_unique<PingCoordinator>(scene.get());
        for (int i = 0; i < 6; ++i) {
            auto* n = new ComputerNode(0, 0, QStringLiteral("n%1").arg(i), QStringLiteral("127.0.0.1"), QString(),
                                       QStringLiteral("PC"), true, 1, i % 2 ? 2 : 0);
            scene->addItem(n);
        }
        coordinator->_process_queue();
        coordinator->_process_queue();
        QCOMPARE(coordinator->in_flight_count(), 6);
        QTest::qWait(20 * round);  // the quick probes answer, or are about to
        // The main window goes first, its scene with it.
        coordinator.reset();
        scene.reset();
    }
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

KESTRUNE_TEST_MAIN(TestPingConcurrency)
#include "test_ping_concurrency.moc"
