// The tick (order, limits, due times, clock steps) with an injected clock and
// kept workers, the delivery of results by node id, and the pause switch.

#include "monitor_fixture.h"
#include "support/test_main.h"

#include "map/default_icons.h"
#include "map/storage_paths.h"

#include <QCheckBox>
#include <QThreadPool>
#include <QTimer>

class TestPingCoordinator : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void construction_sets_pool_and_timer();
    void names_go_out_in_code_point_order();
    void three_per_tick();
    void twenty_nodes_take_seven_ticks();
    void equal_names_later_added_first();
    void interval_runs_from_dispatch_to_dispatch();
    void slow_probe_is_due_again_once_answered();
    void in_flight_node_is_never_dispatched_twice();
    void earlier_name_takes_the_last_slot();
    void clock_stepping_backward_and_forward();
    void untracked_and_paused_skipped_hidden_probed();
    void worker_takes_copies_at_dispatch();
    void order_follows_adds_deletes_and_renames();
    void order_is_made_over_ticks_on_a_large_map();
    void compare_by_code_points_data();
    void compare_by_code_points();

    void result_reaches_the_node_data();
    void result_reaches_the_node();
    void result_for_deleted_node_is_dropped();
    void result_for_cleared_scene_is_dropped();
    void result_for_node_taken_off_the_map_is_dropped();
    void result_after_coordinator_is_gone_goes_nowhere();
    void node_built_where_a_deleted_one_was_is_not_mistaken();

    void pause_switch_stops_dispatch_and_is_saved_with_profile();
};

void TestPingCoordinator::initTestCase()
{
    set_storage_base(test_home() + QStringLiteral("/program"));
    ensure_default_icons();
}

void TestPingCoordinator::construction_sets_pool_and_timer()
{
    QGraphicsScene scene;
    // The second argument sets the shared global pool's thread count, so the test puts it back at
    // 10 before it ends.
    PingCoordinator c(&scene, 7);
    QCOMPARE(c.pool, QThreadPool::globalInstance());
    QCOMPARE(c.pool->maxThreadCount(), 7);
    QCOMPARE(c.scene, &scene);
    QCOMPARE(c.timer->parent(), &c);
    QVERIFY(!c.timer->isActive());
    c.start();
    QVERIFY(c.timer->isActive());
    // Started, the timer repeats every 200 ms, the tick the other tests step the clock by.
    QCOMPARE(c.timer->interval(), 200);
    QVERIFY(!c.timer->isSingleShot());
    c.stop();
    QVERIFY(!c.timer->isActive());
    c.pool->setMaxThreadCount(10);

    // The clock is the wall clock in milliseconds, with a fraction.
    const double before = double(QDateTime::currentMSecsSinceEpoch());
    // clock returns milliseconds since the epoch as a double, within a second of the value read
    // just before.
    const double now = c.clock();
    QVERIFY(now >= before && now < before + 1000);
}

void TestPingCoordinator::names_go_out_in_code_point_order()
{
    TickHarness h;
    // In UTF-16 units U+1F600 (D83D DE00) would sort before U+FFFD; by code
    // points it comes after. Upper case before lower case, no locale rules.
    const QStringList added{QStringLiteral("b"), QStringLiteral("B"), QStringLiteral("a"), QStringLiteral("é"),
                            QStringLiteral("\U0001F600"), QStringLiteral("\uFFFD"), QStringLiteral("a b"),
                            QStringLiteral("Z")};
    for (const QString& n : added)
        h.add(n);
    // Upper case sorts below lower case, so B and Z precede a; a prefix comes first, so a precedes
    // a b.
    QCOMPARE(h.tick(), (QStringList{"B", "Z", "a"}));
    // é is U+00E9, above every ASCII letter.
    QCOMPARE(h.tick(), (QStringList{"a b", "b", QStringLiteral("é")}));
    QCOMPARE(h.tick(), (QStringList{QStringLiteral("\uFFFD"), QStringLiteral("\U0001F600")}));
    // Every node is now in flight, so nothing is left to send.
    QCOMPARE(h.tick(), QStringList());
}

void TestPingCoordinator::three_per_tick()
{
    TickHarness h;
    for (const char* n : {"e", "d", "c", "b", "a"})
        h.add(QString::fromLatin1(n));
    // Added in reverse, sent in name order, at most three per tick.
    QCOMPARE(h.tick(), (QStringList{"a", "b", "c"}));
    for (const auto& w : h.submitted) {
        // These are the values h.add gives a node unless told otherwise.
        QCOMPARE(w->retries, 3);
        QCOMPARE(w->ip, QStringLiteral("127.0.0.1"));
    }
    // The clock has not moved: nodes never sent are due at once, so the rest go at the next tick.
    QCOMPARE(h.tick(), (QStringList{"d", "e"}));
    QCOMPARE(h.coordinator.in_flight_count(), 5);
}

void TestPingCoordinator::twenty_nodes_take_seven_ticks()
{
    TickHarness h;
    QStringList expected;
    for (int i = 0; i < 20; ++i)
        expected << QStringLiteral("node %1").arg(i, 2, 10, QLatin1Char('0'));
    for (int i = 19; i >= 0; --i)
        h.add(expected[i]);  // added in reverse: the order is by name
    QStringList seen;
    for (int tick = 1; tick <= 7; ++tick) {
        const QStringList out = h.tick();
        // 20 nodes at three a tick: six full ticks send 18, the seventh the last 2.
        QCOMPARE(out.size(), tick < 7 ? 3 : 2);
        seen << out;
        // Each tick steps the clock by the timer's 200 ms.
        h.now += 200;
    }
    QCOMPARE(seen, expected);
    QCOMPARE(h.tick(), QStringList());
}

void TestPingCoordinator::equal_names_later_added_first()
{
    TickHarness h;
    ComputerNode* first = h.add(QStringLiteral("same"));
    ComputerNode* second = h.add(QStringLiteral("same"));
    ComputerNode* third = h.add(QStringLiteral("same"));
    h.add(QStringLiteral("aaa"));
    // aaa sorts first; among the equal names the later added go first, so the third and second
    // fill the limit of three and the first waits a tick.
    h.tick();
    QCOMPARE(h.submitted.size(), std::size_t(3));
    QCOMPARE(h.submitted[0]->node_id, h.names.key(QStringLiteral("aaa")));
    QCOMPARE(h.submitted[1]->node_id, third->node_id());
    QCOMPARE(h.submitted[2]->node_id, second->node_id());
    h.tick();
    QCOMPARE(h.submitted[3]->node_id, first->node_id());

    // A node taken out of the scene and put back lies on top of the others:
    // it goes first among its equals, whatever the order the nodes were made.
    TickHarness again;
    ComputerNode* older = again.add(QStringLiteral("same"));
    ComputerNode* newer = again.add(QStringLiteral("same"));
    // Removing and adding again gives older the latest place in the scene, the tie-break the
    // large-map test sorts by through scene_entry.
    again.scene.removeItem(older);
    again.scene.addItem(older);
    again.tick();
    QCOMPARE(again.submitted.size(), std::size_t(2));
    QCOMPARE(again.submitted[0]->node_id, older->node_id());
    QCOMPARE(again.submitted[1]->node_id, newer->node_id());
}

void TestPingCoordinator::interval_runs_from_dispatch_to_dispatch()
{
    TickHarness h;
    ComputerNode* n = h.add(QStringLiteral("n"), true, 5);
    const double t0 = h.now;
    QCOMPARE(h.tick(), QStringList{"n"});
    QVERIFY(n->is_pinging);
    // last_ping_time records the dispatch time, and the next due time counts from it.
    QCOMPARE(n->last_ping_time, t0);

    // Answered 4 s later; the next dispatch is still 5 s after the last one.
    h.now = t0 + 4000;
    TickHarness::answer(h.worker_for("n"), 3, 3);
    QVERIFY(!n->is_pinging);
    QCOMPARE(n->status, QStringLiteral("green"));
    // Due once now − last_ping_time reaches 5000 ms: at 4999.5 it is not, at exactly 5000 it is.
    h.now = t0 + 4999.5;
    QCOMPARE(h.tick(), QStringList());
    h.now = t0 + 5000;
    QCOMPARE(h.tick(), QStringList{"n"});
    QCOMPARE(n->last_ping_time, t0 + 5000);
}

void TestPingCoordinator::slow_probe_is_due_again_once_answered()
{
    TickHarness h;
    ComputerNode* n = h.add(QStringLiteral("n"), true, 1);
    const double t0 = h.now;
    QCOMPARE(h.tick(), QStringList{"n"});
    h.now = t0 + 5000;  // the probe outlasts its interval
    // The node is overdue but still in flight, so it is skipped.
    QCOMPARE(h.tick(), QStringList());
    TickHarness::answer(h.worker_for("n"), 0, 3);
    QCOMPARE(n->status, QStringLiteral("red"));
    // Answered with no successes, so red, it is sent again at once, its interval having run out
    // long ago.
    QCOMPARE(h.tick(), QStringList{"n"});
}

void TestPingCoordinator::in_flight_node_is_never_dispatched_twice()
{
    TickHarness h;
    h.add(QStringLiteral("n"), true, 1);
    QCOMPARE(h.tick(), QStringList{"n"});
    // Twenty overdue ticks, yet the one probe in flight keeps the node from a second worker.
    for (int i = 0; i < 20; ++i) {
        h.now += 1000;
        QCOMPARE(h.tick(), QStringList());
    }
    QCOMPARE(h.submitted.size(), std::size_t(1));
    QCOMPARE(h.coordinator.in_flight_count(), 1);
    h.answer_all();
    QCOMPARE(h.coordinator.in_flight_count(), 0);
    QCOMPARE(h.tick(), QStringList{"n"});
}

void TestPingCoordinator::earlier_name_takes_the_last_slot()
{
    TickHarness h;
    for (const char* n : {"z", "c", "b", "a"})
        h.add(QString::fromLatin1(n), true, 1);
    // a, b and c are due at every tick: z waits however long it has waited.
    for (int i = 0; i < 10; ++i) {
        QCOMPARE(h.tick(), (QStringList{"a", "b", "c"}));
        // Answered each round, a, b and c are due again a second later, so the limit of three is
        // used up before z is reached.
        h.answer_all();
        h.now += 1000;
    }
    // With a still in flight, fewer than three before z are due: z goes.
    QCOMPARE(h.tick(), (QStringList{"a", "b", "c"}));
    // b and c are answered with 1 of 1, leaving a in flight.
    TickHarness::answer(h.worker_for("b"), 1, 1);
    TickHarness::answer(h.worker_for("c"), 1, 1);
    h.now += 1000;
    // a is skipped, so z, due all along, takes the third place after b and c.
    QCOMPARE(h.tick(), (QStringList{"b", "c", "z"}));
}

void TestPingCoordinator::clock_stepping_backward_and_forward()
{
    TickHarness h;
    ComputerNode* n = h.add(QStringLiteral("n"), true, 10);
    const double t0 = h.now;
    h.tick();
    h.answer_all();

    // Backward by an hour: the node waits until the clock passes t0 + 10 s.
    h.now = t0 - 3600e3;
    QCOMPARE(h.tick(), QStringList());
    h.now = t0 + 9999;
    QCOMPARE(h.tick(), QStringList());
    // At t0 + 9999 one millisecond was missing; at t0 + 10000 the node is due.
    h.now = t0 + 10000;
    QCOMPARE(h.tick(), QStringList{"n"});
    h.answer_all();
    QCOMPARE(n->last_ping_time, t0 + 10000);

    // Forward by a day: every idle tracked node is due at once, three a tick.
    for (const char* name : {"e", "d", "c", "b", "a"})
        h.add(QString::fromLatin1(name), true, 3600);
    // Two ticks send a b c, then d e; n is not due, its last check having just been made.
    h.tick();
    h.tick();
    h.answer_all();
    // All answered and none due for an hour: nothing goes.
    QCOMPARE(h.tick(), QStringList());
    h.now += 86400e3;
    QCOMPARE(h.tick(), (QStringList{"a", "b", "c"}));
    // After a day all six are due; name order puts n after e, so it goes in the second tick.
    QCOMPARE(h.tick(), (QStringList{"d", "e", "n"}));
}

void TestPingCoordinator::untracked_and_paused_skipped_hidden_probed()
{
    TickHarness h;
    h.add(QStringLiteral("a untracked"), false);
    ComputerNode* paused = h.add(QStringLiteral("b paused"));
    paused->set_global_pause(true);
    ComputerNode* hidden = h.add(QStringLiteral("c hidden"));
    hidden->setVisible(false);
    // Only the hidden node is sent: the untracked one is skipped and the paused one waits.
    QCOMPARE(h.tick(), QStringList{"c hidden"});
    h.now += 1e9;
    // The hidden node's probe was never answered, so even a far later clock sends nothing.
    QCOMPARE(h.tick(), QStringList());
    paused->set_global_pause(false);
    // Released from pause, a node never sent is due without any clock step.
    QCOMPARE(h.tick(), QStringList{"b paused"});
}

void TestPingCoordinator::worker_takes_copies_at_dispatch()
{
    TickHarness h;
    ComputerNode* n = h.add(QStringLiteral("n"), true, 10, 4, QStringLiteral("localhost"));
    h.tick();
    PingWorker* w = h.worker_for("n");
    QVERIFY(w);
    // Edits after dispatch do not reach the worker, which keeps the address and retries read when
    // it was made.
    n->ip = QStringLiteral("127.0.0.2");
    n->retries = 1;
    QCOMPARE(w->ip, QStringLiteral("localhost"));
    QCOMPARE(w->retries, 4);
    QCOMPARE(w->node_id, n->node_id());
    QVERIFY(w->autoDelete());
}

void TestPingCoordinator::order_follows_adds_deletes_and_renames()
{
    TickHarness h;
    ComputerNode* b = h.add(QStringLiteral("b"), true, 1);
    ComputerNode* c = h.add(QStringLiteral("c"), true, 1);
    h.add(QStringLiteral("d"), true, 1);
    h.add(QStringLiteral("e"), true, 1);
    QCOMPARE(h.tick(), (QStringList{"b", "c", "d"}));
    h.answer_all();
    h.now += 1000;

    h.add(QStringLiteral("a"), true, 1);
    // A node added under way joins the order at the next tick and, named a, takes the first place.
    QCOMPARE(h.tick(), (QStringList{"a", "b", "c"}));
    h.answer_all();
    h.now += 1000;

    b->name = QStringLiteral("x");  // a rename, even without any signal
    delete c;
    // h.names maps node ids to names and is updated by hand after each rename.
    h.names.insert(b->node_id(), QStringLiteral("x"));
    // c's deletion and b's rename to x are both seen: x now sorts after e, so a, d and e fill the
    // tick.
    QCOMPARE(h.tick(), (QStringList{"a", "d", "e"}));
    h.answer_all();
    // x, due since the last tick, goes now.
    QCOMPARE(h.tick(), QStringList{"x"});
    h.answer_all();
    h.now += 1000;

    // A rename through the node reorders at the next tick, one written past
    // it within a second (five ticks).
    NodeData renamed = b->node_data();
    renamed.name = QStringLiteral("0");
    b->apply_node_data(renamed);
    h.names.insert(b->node_id(), QStringLiteral("0"));
    // Renamed to 0, b sorts before a at once.
    QCOMPARE(h.tick(), (QStringList{"0", "a", "d"}));
    h.answer_all();
    h.now += 1000;
    b->name = QStringLiteral("y");
    h.names.insert(b->node_id(), QStringLiteral("y"));
    QStringList seen;
    for (int i = 0; i < 5; ++i) {
        seen = h.tick();
        h.answer_all();
        h.now += 1000;
    }
    // By the fifth tick the order has taken up y, which sorts after e and so finds no place among
    // the three.
    QCOMPARE(seen, (QStringList{"a", "d", "e"}));
}

// A large map's order is made over several ticks, no check going out
// meanwhile; nodes deleted, taken off or added in between are seen to, and
// each node is announced once, before its first check.
void TestPingCoordinator::order_is_made_over_ticks_on_a_large_map()
{
    TickHarness h;
    // 600 nodes lie far above the threshold of four, and the limit of 1000 lets every node go in
    // the tick the order is finished.
    h.coordinator.rebuild_whole_up_to = 4;
    h.coordinator.rebuild_slice_ns = 0;  // one step per tick
    h.coordinator.per_tick = 1000;
    QStringList announced;
    QObject::connect(&h.coordinator, &PingCoordinator::node_seen, &h.coordinator,
                     [&](ComputerNode* node) { announced << node->name; });
    // Pairs of equal names: the later one of each goes first.
    QList<ComputerNode*> nodes;
    for (int i = 0; i < 600; ++i)
        nodes << h.add(QStringLiteral("n%1").arg((599 - i) % 300, 3, 10, QLatin1Char('0')));

    QStringList out = h.tick();
    QVERIFY(out.isEmpty());
    // Under way: one node deleted, one taken off the map, one added.
    delete nodes[10];
    h.scene.removeItem(nodes[20]);
    ComputerNode* late = h.add(QStringLiteral("n150"));
    int ticks = 1;
    while (out.isEmpty() && ticks < 1000) {
        out = h.tick();
        ++ticks;
    }
    QVERIFY2(ticks > 10, qPrintable(QString::number(ticks)));  // it really was spread

    QList<ComputerNode*> expected = nodes;
    expected.removeAt(20);
    expected.removeAt(10);
    expected.append(late);
    // By name, and among equal names the larger scene_entry first, so late goes before the two
    // other n150 nodes.
    std::stable_sort(expected.begin(), expected.end(), [](ComputerNode* a, ComputerNode* b) {
        return a->name < b->name || (a->name == b->name && a->scene_entry() > b->scene_entry());
    });
    QStringList names;
    for (ComputerNode* node : expected)
        names << node->name;
    QCOMPARE(out, names);
    // The first n150 sent is late's worker.
    QCOMPARE(h.submitted[std::size_t(names.indexOf(QStringLiteral("n150")))]->node_id, late->node_id());
    // The deleted and removed nodes are never announced.
    QCOMPARE(announced, names);
    // nodes[20] was taken off the scene, so the test owns and deletes it.
    delete nodes[20];

    // With the timer running, the steps follow each other as soon as the
    // events waiting were seen to, without waiting for the next tick.
    TickHarness again;
    again.coordinator.rebuild_whole_up_to = 4;
    again.coordinator.rebuild_slice_ns = 0;
    int runs = 0;
    // The hook is replaced so each follow-up runs a queue pass at once and is counted; more than
    // five runs after a single tick show the steps followed one another without ticks.
    again.coordinator.follow_up = [&] {
        ++runs;
        again.coordinator._process_queue();
    };
    for (int i = 0; i < 100; ++i)
        again.add(QStringLiteral("m%1").arg(i));
    QVERIFY(again.tick().isEmpty());
    QTRY_VERIFY(!again.submitted.empty());
    QVERIFY(runs > 5);
}

void TestPingCoordinator::compare_by_code_points_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("sign");
    // A lone high surrogate followed by x, and a lone low surrogate, neither part of a pair.
    const QChar lone_high[] = {QChar(0xD800), QChar(u'x')};
    const QChar lone_low[] = {QChar(0xDC00)};
    QTest::newRow("equal") << QStringLiteral("a\U0001F600") << QStringLiteral("a\U0001F600") << 0;
    // Two null strings compare equal.
    QTest::newRow("empty") << QString() << QString() << 0;
    QTest::newRow("prefix first") << QStringLiteral("ab") << QStringLiteral("abc") << -1;
    QTest::newRow("upper case first") << QStringLiteral("B") << QStringLiteral("a") << -1;
    // In UTF-16 units U+1F600 (D83D DE00) lies below U+FFFD.
    QTest::newRow("beyond the BMP after U+FFFD") << QStringLiteral("\U0001F600") << QStringLiteral("\uFFFD") << 1;
    QTest::newRow("pairs by code point") << QStringLiteral("\U0001F600") << QStringLiteral("\U0001F601") << -1;
    // A lone surrogate stands for itself, below U+E000.
    QTest::newRow("lone high below U+E000") << QString(lone_high, 2) << QStringLiteral("\uE000") << -1;
    QTest::newRow("lone low below a pair") << QString(lone_low, 1) << QStringLiteral("\U00010000") << -1;
    // Worked: 0xD800 lies between U+D7FF and U+E000, so it sorts above the one and below the
    // other.
    QTest::newRow("lone high after U+D7FF") << QString(lone_high, 2) << QStringLiteral("\uD7FF") << 1;
}

void TestPingCoordinator::compare_by_code_points()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, sign);
    const auto sign_of = [](int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; };
    QCOMPARE(sign_of(compare_code_points(a, b)), sign);
    // Swapping the operands must flip the sign, 0 staying 0.
    QCOMPARE(sign_of(compare_code_points(b, a)), -sign);
}

void TestPingCoordinator::result_reaches_the_node_data()
{
    QTest::addColumn<int>("successes");
    QTest::addColumn<int>("total");
    QTest::addColumn<bool>("dns_error");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("tooltip");
    // Status follows successes of total: all green, none red, some yellow; 0 of 0 counts as green,
    // and a name that did not resolve gives red with a tooltip.
    QTest::newRow("3 of 3") << 3 << 3 << false << "green" << "";
    QTest::newRow("0 of 3") << 0 << 3 << false << "red" << "";
    QTest::newRow("1 of 3") << 1 << 3 << false << "yellow" << "";
    QTest::newRow("0 of 0") << 0 << 0 << false << "green" << "";
    QTest::newRow("name not found") << 0 << 3 << true << "red" << QStringLiteral("Не удалось найти сервер");
}

void TestPingCoordinator::result_reaches_the_node()
{
    QFETCH(int, successes);
    QFETCH(int, total);
    QFETCH(bool, dns_error);
    QFETCH(QString, status);
    QFETCH(QString, tooltip);
    TickHarness h;
    ComputerNode* n = h.add(QStringLiteral("n"));
    int announced = 0;
    // Counts status_changed announcements and checks that each names this node.
    QObject::connect(n->signals, &NodeSignals::status_changed, [&](ComputerNode* which) {
        QCOMPARE(which, n);
        ++announced;
    });
    h.tick();
    TickHarness::answer(h.worker_for("n"), successes, total, dns_error);
    QVERIFY(!n->is_pinging);
    QCOMPARE(n->status, status);
    QCOMPARE(n->dns_error, dns_error);
    QCOMPARE(n->toolTip(), tooltip);
    // A new node shows yellow: a result that confirms it changes nothing.
    QCOMPARE(announced, status == QLatin1String("yellow") ? 0 : 1);
    // The answered worker no longer counts as in flight.
    QCOMPARE(h.coordinator.in_flight_count(), 0);
}

void TestPingCoordinator::result_for_deleted_node_is_dropped()
{
    TickHarness h;
    ComputerNode* gone = h.add(QStringLiteral("gone"));
    ComputerNode* kept = h.add(QStringLiteral("kept"));
    h.tick();
    // The deleted signal is emitted first, then the node is removed and freed before its answer
    // arrives.
    Q_EMIT gone->signals->deleted(gone);
    h.scene.removeItem(gone);
    delete gone;
    // The answer for the freed node is dropped; the other still turns green, and neither stays
    // counted in flight.
    TickHarness::answer(h.worker_for("gone"), 3, 3);
    TickHarness::answer(h.worker_for("kept"), 3, 3);
    QCOMPARE(kept->status, QStringLiteral("green"));
    QCOMPARE(h.coordinator.in_flight_count(), 0);
    // kept was just sent and the clock has not moved, so nothing is due.
    QCOMPARE(h.tick(), QStringList());
}

void TestPingCoordinator::result_for_cleared_scene_is_dropped()
{
    TickHarness h;
    for (const char* n : {"a", "b", "c"})
        h.add(QString::fromLatin1(n));
    h.tick();
    h.scene.clear();  // as a profile load does
    auto* fresh = h.add(QStringLiteral("a"));
    h.answer_all();
    // The old answers do not reach the new a, which keeps its starting yellow, is not in flight
    // and is sent at the next tick.
    QCOMPARE(fresh->status, QStringLiteral("yellow"));
    QVERIFY(!fresh->is_pinging);
    QCOMPARE(h.coordinator.in_flight_count(), 0);
    QCOMPARE(h.tick(), QStringList{"a"});
}

void TestPingCoordinator::result_for_node_taken_off_the_map_is_dropped()
{
    TickHarness h;
    ComputerNode* n = h.add(QStringLiteral("n"));
    h.tick();
    h.scene.removeItem(n);
    std::unique_ptr<ComputerNode> owned(n);
    // The node left the scene but still exists; the answer leaves it untouched with is_pinging
    // still set, yet the coordinator stops counting it in flight.
    TickHarness::answer(h.worker_for("n"), 3, 3);
    QCOMPARE(n->status, QStringLiteral("yellow"));
    QVERIFY(n->is_pinging);
    QCOMPARE(h.coordinator.in_flight_count(), 0);

    // Elsewhere on another scene it is not this coordinator's node either.
    QGraphicsScene other;
    other.addItem(owned.release());
    QCOMPARE(h.tick(), QStringList());
}

void TestPingCoordinator::result_after_coordinator_is_gone_goes_nowhere()
{
    QGraphicsScene scene;
    auto* node = new ComputerNode(0, 0, QStringLiteral("n"), QStringLiteral("127.0.0.1"), QString(),
                                  QStringLiteral("PC"), true, 10, 3);
    scene.addItem(node);
    std::unique_ptr<PingWorker> kept;
    {
        PingCoordinator c(&scene);
        // The worker is kept instead of run, so it can outlive the coordinator.
        c.submit = [&kept](PingWorker* w) { kept.reset(w); };
        c._process_queue();
        QVERIFY(kept);
        // Sent but not yet delivered when the coordinator goes.
        Q_EMIT kept->signals->ping_result(kept->node_id, 3, 3, false);
    }
    QCoreApplication::processEvents();
    Q_EMIT kept->signals->ping_result(kept->node_id, 3, 3, false);
    QCoreApplication::processEvents();
    // The earlier answer, delivered only now, and a fresh one both leave the node as it was:
    // yellow and still marked in flight.
    QCOMPARE(node->status, QStringLiteral("yellow"));
    QVERIFY(node->is_pinging);
}

void TestPingCoordinator::node_built_where_a_deleted_one_was_is_not_mistaken()
{
    TickHarness h;
    ComputerNode* old = h.add(QStringLiteral("n"));
    const quint64 old_id = old->node_id();
    h.tick();
    // The worker is moved out before the list is cleared, so it outlives the node it was made for.
    std::unique_ptr<PingWorker> old_worker = std::move(h.submitted.back());
    h.submitted.clear();
    delete old;
    // The allocator is likely to hand out the same address again.
    ComputerNode* fresh = h.add(QStringLiteral("n"));
    // Results are matched by id, and ids differ even where the address may be the same.
    QVERIFY(fresh->node_id() != old_id);
    TickHarness::answer(old_worker.get(), 3, 3);
    QCOMPARE(fresh->status, QStringLiteral("yellow"));
    QVERIFY(!fresh->is_pinging);
    // The new node was never sent, so it is due at once.
    QCOMPARE(h.tick(), QStringList{"n"});
    QCOMPARE(h.submitted.back()->node_id, fresh->node_id());
}

void TestPingCoordinator::pause_switch_stops_dispatch_and_is_saved_with_profile()
{
    MonitorWorkspace ws;
    PingCoordinator* c = ws.window->ping_coordinator;
    // With the timer stopped and clock and submit replaced, only explicit queue passes send
    // probes, at a clock the test moves.
    c->stop();
    double now = 1.7e12;
    std::vector<std::unique_ptr<PingWorker>> kept;
    // Captured by reference, so now += moves the coordinator's clock.
    c->clock = [&now] { return now; };
    c->submit = [&kept](PingWorker* w) { kept.emplace_back(w); };

    ws.write_profile(QStringLiteral("p"), profile_data({node_record("a", "127.0.0.1", true, 10, 1),
                                                        node_record("b", "127.0.0.1", true, 10, 1),
                                                        node_record("c", "127.0.0.1", false, 10, 1)}));
    ws.select(QStringLiteral("p"));
    ComputerNode* a = ws.node_named(QStringLiteral("a"));
    ComputerNode* b = ws.node_named(QStringLiteral("b"));
    ComputerNode* untracked = ws.node_named(QStringLiteral("c"));
    QVERIFY(a && b && untracked);
    c->_process_queue();
    // Only the two tracked nodes are sent; c is untracked.
    QCOMPARE(kept.size(), std::size_t(2));

    ws.window->cb_pause->setChecked(true);
    for (ComputerNode* n : {a, b, untracked}) {
        // The switch pauses every node, the untracked one too, and shows each as black.
        QVERIFY(n->global_pause);
        QCOMPARE(n->status, QStringLiteral("black"));
    }
    // A probe under way finishes; its result only clears the in-flight flag.
    Q_EMIT kept[0]->signals->ping_result(kept[0]->node_id, 1, 1, false);
    QCoreApplication::processEvents();
    ComputerNode* answered = kept[0]->node_id == a->node_id() ? a : b;
    QVERIFY(!answered->is_pinging);
    QCOMPARE(answered->status, QStringLiteral("black"));
    now += 1e9;
    // Even a clock 1e9 ms later sends nothing while paused.
    c->_process_queue();
    QCOMPARE(kept.size(), std::size_t(2));

    ws.window->save_profile(true);
    QVERIFY(QFile::exists(ws.data_path(QStringLiteral("p"))));
    {
        QFile f(ws.data_path(QStringLiteral("p")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The saved profile records the switch as pings_paused set to true.
        QVERIFY(f.readAll().contains("\"pings_paused\": true"));
    }
    ws.window->cb_pause->setChecked(false);
    // Unpausing shows the answered node as yellow and leaves the untracked node black.
    QCOMPARE(answered->status, QStringLiteral("yellow"));
    QCOMPARE(untracked->status, QStringLiteral("black"));

    // Loading the saved profile restores the switch and the nodes' pause.
    ws.select(QStringLiteral("p"));
    QVERIFY(ws.window->cb_pause->isChecked());
    for (ComputerNode* n : ws.window->nodes()) {
        QVERIFY(n->global_pause);
        QCOMPARE(n->status, QStringLiteral("black"));
    }
    // The restored pause blocks sending, and unpausing sends the two new nodes, four workers in
    // all.
    c->_process_queue();
    QCOMPARE(kept.size(), std::size_t(2));
    ws.window->cb_pause->setChecked(false);
    c->_process_queue();
    QCOMPARE(kept.size(), std::size_t(4));
    // The probes of the first load are answered for nodes that are gone.
    for (const auto& w : kept)
        Q_EMIT w->signals->ping_result(w->node_id, 1, 1, false);
    // Results for the first load's node ids are dropped; only those for the new nodes land, so a
    // turns green and nothing stays in flight.
    QCoreApplication::processEvents();
    QCOMPARE(ws.node_named(QStringLiteral("a"))->status, QStringLiteral("green"));
    QCOMPARE(c->in_flight_count(), 0);
}

KESTRUNE_TEST_MAIN(TestPingCoordinator)
#include "test_ping_coordinator.moc"
