// Whether the monitor keeps up with its intervals: N tracked loopback nodes
// (interval 10 s, 3 probes) through the real PingCoordinator, its 200 ms
// timer, the application-wide pool with 100 threads and the real ping, for a
// while at 3 and at 10 checks per tick; then fping over the same addresses.
// Prints checks completed per second, per node the longest time without a
// completed check (95th percentile and maximum) and the CPU share.
//
// Usage: bench_monitor [seconds=60] [nodes=300] [per_tick...=3 10]

#include "monitor/ping_coordinator.h"
#include "workspace/computer_node.h"
#include "workspace/default_icons.h"
#include "workspace/storage_paths.h"

#include "bench_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGraphicsScene>
#include <QHash>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <vector>

namespace {

void print(const QByteArray& name, double value, const char* unit)
{
    std::printf("%s: %.3f %s\n", name.constData(), value, unit);
    std::fflush(stdout);
}

using bench::cpu_seconds;

// Distinct loopback addresses 127.1.0.1, 127.1.0.2, ...
QStringList addresses(int n)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << QHostAddress(quint32((127u << 24) | (1u << 16)) + quint32(i) + 1).toString();
    return out;
}

void run_monitor(int nodes, int per_tick, int seconds)
{
    QGraphicsScene scene;
    const QStringList ips = addresses(nodes);
    for (int i = 0; i < nodes; ++i)
        scene.addItem(new ComputerNode(0, 0, QStringLiteral("node-%1").arg(i, 5, 10, QLatin1Char('0')), ips[i],
                                       QString(), QStringLiteral("PC"), true, 10, 3));
    PingCoordinator coordinator(&scene, 100);
    coordinator.per_tick = per_tick;

    QElapsedTimer clock;
    QHash<ComputerNode*, qint64> last;  // ms of the last completed check
    QHash<ComputerNode*, qint64> longest;
    int completed = 0;
    bool counting = true;
    QObject::connect(&coordinator, &PingCoordinator::check_completed, &coordinator, [&](ComputerNode* node) {
        if (!counting)
            return;
        const qint64 now = clock.elapsed();
        const qint64 gap = now - last.value(node, 0);
        longest[node] = std::max(longest.value(node, 0), gap);
        last[node] = now;
        ++completed;
    });
    int max_lagging = 0;
    QObject::connect(&coordinator, &PingCoordinator::lag_changed, &coordinator,
                     [&](const MonitorLoad& load) { max_lagging = std::max(max_lagging, load.lagging); });

    const double self0 = cpu_seconds(RUSAGE_SELF);
    const double kids0 = cpu_seconds(RUSAGE_CHILDREN);
    clock.start();
    coordinator.start(200);
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double wall = clock.elapsed() / 1000.0;
    counting = false;
    coordinator.stop();
    const double self = cpu_seconds(RUSAGE_SELF) - self0;

    // Time since the last completed check (or the start) counts as a gap too.
    std::vector<double> gaps;
    for (QGraphicsItem* item : scene.items()) {
        ComputerNode* node = node_cast(item);
        if (!node)
            continue;
        const qint64 tail = clock.elapsed() - last.value(node, 0);
        gaps.push_back(std::max(longest.value(node, 0), tail) / 1000.0);
    }
    std::sort(gaps.begin(), gaps.end());
    QThreadPool::globalInstance()->clear();
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    const double kids = cpu_seconds(RUSAGE_CHILDREN) - kids0;

    const QByteArray p = "monitor_" + QByteArray::number(nodes) + "_nodes_per_tick_" + QByteArray::number(per_tick) + "_";
    print(p + "checks_completed_per_s", completed / wall, "per_s");
    print(p + "checks_due_per_s", nodes / 10.0, "per_s");
    print(p + "longest_gap_p95", gaps[std::min(gaps.size() - 1, gaps.size() * 95 / 100)], "s");
    print(p + "longest_gap_max", gaps.back(), "s");
    print(p + "longest_gap_p95_over_interval", gaps[std::min(gaps.size() - 1, gaps.size() * 95 / 100)] / 10.0, "x");
    print(p + "lagging_nodes_max", max_lagging, "nodes");
    print(p + "cpu_share_program", 100.0 * self / wall, "percent_of_one_core");
    print(p + "cpu_share_ping_processes", 100.0 * kids / wall, "percent_of_one_core");
}

void run_fping(int nodes)
{
    // -q reports per address on standard error; only the timing counts here.
    QStringList args{QStringLiteral("-q"), QStringLiteral("-c"), QStringLiteral("3"), QStringLiteral("-p"),
                     QStringLiteral("1000"), QStringLiteral("-i"), QStringLiteral("1")};
    args += addresses(nodes);
    const bench::ToolRun fping = bench::run_reference_tool(QStringLiteral("fping"), args);
    if (fping.wall < 0)
        return;
    const QByteArray p = "fping_" + QByteArray::number(nodes) + "_nodes_3_probes_";
    print(p + "wall", fping.wall, "s");
    print(p + "cpu", fping.cpu, "s");
    print(p + "probes_per_s", 3.0 * nodes / fping.wall, "per_s");
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    const int nodes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
    std::vector<int> per_ticks;
    for (int i = 3; i < argc; ++i)
        per_ticks.push_back(std::clamp(std::atoi(argv[i]), 1, 100));
    if (per_ticks.empty())
        per_ticks = {3, 10};
    QTemporaryDir base;
    set_storage_base(base.path());
    ensure_default_icons();

    for (const int per_tick : per_ticks)
        run_monitor(nodes, per_tick, seconds);
    run_fping(nodes);
    return 0;
}
