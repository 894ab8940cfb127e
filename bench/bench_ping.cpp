// Measures the GUI-thread cost of PingCoordinator's tick over 1,000 and
// 10,000 tracked nodes (none due, and all due), and how many results per
// second the GUI thread hands to nodes. Prints one figure a line.
//
// Usage: bench_ping [ticks]   (default 300 ticks per figure)

#include "map/computer_node.h"
#include "map/default_icons.h"
#include "map/storage_paths.h"
#include "monitor/ping_coordinator.h"
#include "monitor/ping_worker.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGraphicsScene>
#include <QTemporaryDir>
#include <QThreadPool>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Stats {
    double median_us;
    double p95_us;
};

Stats stats(std::vector<double> us)
{
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 95 / 100)]};
}

void print(const QByteArray& name, double value, const char* unit)
{
    std::printf("%s: %.3f %s\n", name.constData(), value, unit);
    std::fflush(stdout);
}

// A map of n tracked nodes with names in shuffled order, a few of them equal,
// as a profile load would build it.
void fill(QGraphicsScene& scene, int n)
{
    std::vector<int> order(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        order[std::size_t(i)] = i;
    std::mt19937 rng(42);
    std::shuffle(order.begin(), order.end(), rng);
    for (int i = 0; i < n; ++i) {
        const int k = order[std::size_t(i)];
        const QString name = QStringLiteral("node-%1").arg(k % (n - n / 50), 5, 10, QLatin1Char('0'));
        auto* node = new ComputerNode((i % 100) * 80.0, (i / 100) * 80.0, name, QStringLiteral("127.0.0.1"),
                                      QString(), QStringLiteral("PC"), true, 10, 0);
        scene.addItem(node);
    }
}

QList<ComputerNode*> nodes_of(QGraphicsScene& scene)
{
    QList<ComputerNode*> out;
    for (QGraphicsItem* item : scene.items())
        if (ComputerNode* node = node_cast(item))
            out.append(node);
    return out;
}

void bench_ticks(int n, int ticks)
{
    QGraphicsScene scene;
    fill(scene, n);
    PingCoordinator coordinator(&scene, 10);
    double now = 1.0e12;
    coordinator.clock = [&now] { return now; };
    QCoreApplication::processEvents();

    QElapsedTimer t;
    // None due: every node was dispatched a moment ago and has answered.
    for (ComputerNode* node : nodes_of(scene))
        node->last_ping_time = now;
    t.start();
    coordinator._process_queue();
    const double first_us = t.nsecsElapsed() / 1e3;
    std::vector<double> us;
    for (int i = 0; i < ticks; ++i) {
        now += 1.0;  // stays within every node's interval
        t.start();
        coordinator._process_queue();
        us.push_back(t.nsecsElapsed() / 1e3);
    }
    if (coordinator.in_flight_count() != 0)
        std::fprintf(stderr, "bench: a node was due in the none-due run\n");
    const Stats idle = stats(us);

    std::vector<double> items_us;
    for (int i = 0; i < ticks; ++i) {
        t.start();
        const QList<QGraphicsItem*> items = scene.items(Qt::DescendingOrder);
        items_us.push_back(t.nsecsElapsed() / 1e3);
    }
    const Stats items_only = stats(items_us);

    // All due (the clock stepped far ahead): three dispatches per tick, handed
    // to the real pool. The workers run no ping (retries 0).
    now += 1.0e9;
    us.clear();
    for (int i = 0; i < ticks; ++i) {
        now += 200.0;
        t.start();
        coordinator._process_queue();
        us.push_back(t.nsecsElapsed() / 1e3);
        if (i % 10 == 9)
            QCoreApplication::processEvents();  // results of earlier ticks, as the event loop would
    }
    const Stats due = stats(us);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();

    // A rename makes the next tick rebuild the order.
    us.clear();
    const QList<ComputerNode*> all = nodes_of(scene);
    for (int i = 0; i < std::min(ticks, 50); ++i) {
        all[i % all.size()]->name += QLatin1Char('x');
        t.start();
        coordinator._process_queue();
        us.push_back(t.nsecsElapsed() / 1e3);
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }
    const Stats rebuild = stats(us);

    const QByteArray p = "tick_" + QByteArray::number(n) + "_nodes_";
    print(p + "none_due_median", idle.median_us / 1e3, "ms");
    print(p + "none_due_p95", idle.p95_us / 1e3, "ms");
    print(p + "all_due_median", due.median_us / 1e3, "ms");
    print(p + "all_due_p95", due.p95_us / 1e3, "ms");
    print(p + "first_tick", first_us / 1e3, "ms");
    print(p + "after_rename_median", rebuild.median_us / 1e3, "ms");
    print("scene_items_sorted_" + QByteArray::number(n) + "_nodes_median", items_only.median_us / 1e3,
          "ms");
}

// Results handed to nodes on the GUI thread: the queued delivery, the lookup
// by id and the node's state machine with its icon change.
void bench_results(int n)
{
    QGraphicsScene scene;
    fill(scene, n);
    PingCoordinator coordinator(&scene, 10);
    double now = 1.0e12;
    coordinator.clock = [&now] { return now; };
    std::vector<std::unique_ptr<PingWorker>> kept;
    coordinator.submit = [&kept](PingWorker* w) { kept.emplace_back(w); };
    while (kept.size() < std::size_t(n)) {
        const std::size_t before = kept.size();
        coordinator._process_queue();
        if (kept.size() == before)
            break;
    }
    int k = 0;
    for (const auto& w : kept) {
        const bool up = (k++ % 2) == 0;
        Q_EMIT w->signals->ping_result(w->node_id, up ? 3 : 0, 3, false);
    }
    QElapsedTimer t;
    t.start();
    QCoreApplication::processEvents();
    const double s = t.nsecsElapsed() / 1e9;
    if (coordinator.in_flight_count() != 0)
        std::fprintf(stderr, "bench: results left undelivered\n");
    print("results_handled_gui_" + QByteArray::number(n), double(kept.size()) / s, "per_s");
    print("result_handling_cost", s / double(kept.size()) * 1e6, "us");

    // End to end through the pool: workers with no ping (retries 0) on
    // 127.0.0.1, ticks called back to back (no 200 ms timer) with every node
    // due, results handled as they arrive.
    kept.clear();
    coordinator.submit = [&coordinator](PingWorker* w) { coordinator.pool->start(w); };
    for (ComputerNode* node : nodes_of(scene)) {
        node->is_pinging = false;
        node->last_ping_time = 0.0;
    }
    t.start();
    int dispatched_ticks = 0;
    while (t.elapsed() < 2000) {
        coordinator._process_queue();
        ++dispatched_ticks;
        QCoreApplication::processEvents();
    }
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    const double pool_s = t.nsecsElapsed() / 1e9;
    print("probes_end_to_end_retries0", dispatched_ticks * 3 / pool_s, "per_s");
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int ticks = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    QTemporaryDir base;
    set_storage_base(base.path());
    ensure_default_icons();

    bench_ticks(1000, ticks);
    bench_ticks(10000, ticks);
    bench_results(10000);
    return 0;
}
