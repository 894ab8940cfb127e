// Whether the monitor keeps up with its intervals: N tracked loopback nodes
// (interval 10 s, 3 probes) through the real PingCoordinator, its 200 ms
// timer, the application-wide pool with 100 threads and the real ping, for a
// while at 3 and at 10 checks per tick; then fping over the same addresses.
// Prints checks completed per second, per node the longest time without a
// completed check (95th percentile and maximum) and the CPU share.
//
// Usage: bench_monitor [seconds=60] [nodes=300] [per_tick...=3 10]
//
// The built-in ICMP prober instead: bench_monitor icmp [seconds=60]
// [nodes=10000] [silent=1000] [socket=datagram|raw] [buffer=0]. Run as root,
// the program moves into a network namespace of its own first, where
// loopback answers and `silent` addresses on the far side of an empty veth
// pair never do; ping_group_range is opened there for the datagram socket.
// Run as anyone else, it takes the namespace it is in as made so
// (bench/run_bench_monitor_unprivileged.sh makes one and runs it as nobody).
// `buffer` other than 0 asks for socket buffers of that many bytes as an
// ordinary user does (212992: what one gets on a system with the default
// limits). It prints the same figures per group, the round trips of the
// loopback echoes, the CPU of the GUI thread and of the prober's thread, the
// tick's median and maximum, and fping over the same addresses.
// Before the run, a thread spins for 10 s reading the clock and counts the
// pauses it sees: what the machine itself takes from a running thread (on a
// virtual machine, pauses of a millisecond and more), against which a
// tick's maximum is to be read.

#include "map/computer_node.h"
#include "map/default_icons.h"
#include "map/storage_paths.h"
#include "monitor/icmp_prober.h"
#include "monitor/icmp_socket.h"
#include "monitor/ping_coordinator.h"

#include "bench_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGraphicsScene>
#include <QHash>
#include <QHostAddress>
#include <QProcess>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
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

bool run_quiet(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    return p.waitForFinished(10000) && p.exitCode() == 0;
}

// Loopback up, an empty veth pair for 10.77.0.0/16, the datagram ICMP socket
// open to every group: all inside a namespace nobody else uses. Without
// root, the namespace the program is in is taken as made so.
bool enter_private_network()
{
    if (::geteuid() != 0)
        return true;
    if (::unshare(CLONE_NEWNET) != 0)
        return false;
    const QString ip = QStringLiteral("ip");
    if (!run_quiet(ip, QStringLiteral("link set lo up").split(' ')) ||
        !run_quiet(ip, QStringLiteral("link add kbv0 type veth peer name kbv1").split(' ')) ||
        !run_quiet(ip, QStringLiteral("addr add 10.77.0.1/16 dev kbv0").split(' ')) ||
        !run_quiet(ip, QStringLiteral("link set kbv0 up").split(' ')) ||
        !run_quiet(ip, QStringLiteral("link set kbv1 up").split(' ')))
        return false;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ping_group_range"));
    return range.open(QIODevice::WriteOnly) && range.write("0 2147483647") > 0;
}

// Addresses behind the veth: 10.77.1.1, 10.77.1.2, ...
QStringList silent_addresses(int n)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << QHostAddress(quint32((10u << 24) | (77u << 16) | (1u << 8)) + quint32(i)).toString();
    return out;
}

double percentile(const std::vector<double>& sorted, int p)
{
    return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, sorted.size() * std::size_t(p) / 100)];
}

void run_prober(int seconds, int nodes, int silent, IcmpSocketKind only, int buffer_bytes)
{
    QString why;
    auto socket = IcmpSocket::open(only, &why, buffer_bytes);
    if (!socket) {
        std::fprintf(stderr, "bench: no ICMP socket: %s\n", qPrintable(why));
        return;
    }
    const QByteArray kind = socket->kind() == IcmpSocketKind::datagram ? "datagram" : "raw";

    QGraphicsScene scene;
    const QStringList loop_ips = addresses(nodes);
    const QStringList silent_ips = silent_addresses(silent);
    QHash<ComputerNode*, bool> is_silent;
    for (int i = 0; i < nodes + silent; ++i) {
        const bool quiet = i >= nodes;
        // Spread out as on a real map (a discovered network is laid out in a
        // grid): thousands of items on one spot make the scene's index slow.
        auto* node = new ComputerNode((i % 100) * 150.0, (i / 100) * 100.0,
                                      QStringLiteral("node-%1").arg(i, 6, 10, QLatin1Char('0')),
                                      quiet ? silent_ips[i - nodes] : loop_ips[i], QString(), QStringLiteral("PC"),
                                      true, 10, 3);
        scene.addItem(node);
        is_silent.insert(node, quiet);
    }
    PingCoordinator coordinator(&scene, 100);
    coordinator.set_prober(std::make_unique<IcmpProber>(std::move(socket)));
    IcmpProber* prober = coordinator.prober();

    QElapsedTimer clock;
    QHash<ComputerNode*, qint64> last;
    QHash<ComputerNode*, qint64> longest;
    int completed[2] = {0, 0};
    int wrong[2] = {0, 0};  // loopback not 3 of 3, silent not 0 of 3
    std::vector<double> loopback_rtts_ms;
    bool counting = true;
    QObject::connect(&coordinator, &PingCoordinator::check_completed, &coordinator, [&](ComputerNode* node) {
        if (!counting)
            return;
        const qint64 now = clock.elapsed();
        longest[node] = std::max(longest.value(node, 0), now - last.value(node, 0));
        last[node] = now;
        const int group = is_silent.value(node) ? 1 : 0;
        ++completed[group];
        if (group == 0)
            loopback_rtts_ms.insert(loopback_rtts_ms.end(), node->rtts_ms.begin(), node->rtts_ms.end());
        if (node->status != QLatin1String(group ? "red" : "green")) {
            ++wrong[group];
            if (wrong[group] <= 3)
                std::fprintf(stderr, "bench: %s %s answered %d\n", qPrintable(node->ip), qPrintable(node->status),
                             int(node->rtts_ms.size()));
        }
    });
    int max_lagging = 0;
    QObject::connect(&coordinator, &PingCoordinator::lag_changed, &coordinator,
                     [&](const MonitorLoad& load) { max_lagging = std::max(max_lagging, load.lagging); });

    // The tick is driven here, as the coordinator's own timer would, so that
    // each one can be timed; so are the follow-up runs of a tick that ran
    // out of its share of time.
    std::vector<double> ticks_ms, steady;  // steady: from 2 s on
    // The thread's own CPU time per run too: on a virtual machine a run's
    // wall time can hold pauses in which the thread did not run at all.
    std::vector<double> ticks_cpu_ms;
    const auto timed_tick = [&] {
        QElapsedTimer wall;
        rusage u0{};
        getrusage(RUSAGE_THREAD, &u0);
        const double cpu0 = bench::thread_cpu_ms();
        wall.start();
        coordinator._process_queue();
        ticks_ms.push_back(wall.nsecsElapsed() / 1e6);
        ticks_cpu_ms.push_back(bench::thread_cpu_ms() - cpu0);
        if (ticks_ms.back() > 1.0) {
            rusage u1{};
            getrusage(RUSAGE_THREAD, &u1);
            std::printf("# run over 1 ms at %.3f s: %.3f ms, thread CPU %.3f ms, page faults %ld minor %ld major, "
                        "%ld involuntary switches\n",
                        clock.elapsed() / 1000.0, ticks_ms.back(), ticks_cpu_ms.back(), u1.ru_minflt - u0.ru_minflt,
                        u1.ru_majflt - u0.ru_majflt, u1.ru_nivcsw - u0.ru_nivcsw);
        }
        if (clock.elapsed() >= 2000)
            steady.push_back(ticks_ms.back());
    };
    coordinator.follow_up = timed_tick;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &coordinator, timed_tick);

    const double self0 = cpu_seconds(RUSAGE_SELF);
    const double gui0 = bench::thread_cpu_ms();
    const double prober0 = prober->thread_cpu_seconds();
    clock.start();
    tick.start(200);
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double wall = clock.elapsed() / 1000.0;
    counting = false;
    tick.stop();
    const double self = cpu_seconds(RUSAGE_SELF) - self0;
    const double gui = (bench::thread_cpu_ms() - gui0) / 1000.0;
    const double prober_cpu = prober->thread_cpu_seconds() - prober0;

    std::vector<double> gaps[2];
    for (auto it = is_silent.cbegin(); it != is_silent.cend(); ++it) {
        ComputerNode* node = it.key();
        const qint64 tail = clock.elapsed() - last.value(node, 0);
        gaps[it.value() ? 1 : 0].push_back(std::max(longest.value(node, 0), tail) / 1000.0);
    }
    const QByteArray base = "icmp_" + kind + "_";
    const int counts[2] = {nodes, silent};
    const char* names[2] = {"loopback", "silent"};
    for (int g = 0; g < 2; ++g) {
        if (counts[g] == 0)
            continue;
        std::sort(gaps[g].begin(), gaps[g].end());
        const QByteArray p = base + QByteArray::number(counts[g]) + "_" + names[g] + "_nodes_";
        print(p + "checks_completed_per_s", completed[g] / wall, "per_s");
        print(p + "checks_due_per_s", counts[g] / 10.0, "per_s");
        print(p + "longest_gap_p95", percentile(gaps[g], 95), "s");
        print(p + "longest_gap_max", gaps[g].back(), "s");
        print(p + "longest_gap_p95_over_interval", percentile(gaps[g], 95) / 10.0, "x");
        print(p + "wrong_results", wrong[g], "checks");
    }
    if (!loopback_rtts_ms.empty()) {
        std::sort(loopback_rtts_ms.begin(), loopback_rtts_ms.end());
        print(base + "loopback_round_trip_median", percentile(loopback_rtts_ms, 50), "ms");
        print(base + "loopback_round_trip_p99", percentile(loopback_rtts_ms, 99), "ms");
        print(base + "loopback_round_trip_max", loopback_rtts_ms.back(), "ms");
    }
    print(base + "lagging_nodes_max", max_lagging, "nodes");
    print(base + "cpu_share_program", 100.0 * self / wall, "percent_of_one_core");
    print(base + "cpu_share_gui_thread", 100.0 * gui / wall, "percent_of_one_core");
    print(base + "cpu_share_prober_thread", 100.0 * prober_cpu / wall, "percent_of_one_core");
    // Ticks and their follow-up runs alike.
    print(base + "ticks", double(ticks_ms.size()), "runs");
    print(base + "tick_median", bench::median(ticks_ms), "ms");
    print(base + "tick_max", *std::max_element(ticks_ms.begin(), ticks_ms.end()), "ms");
    print(base + "tick_cpu_max", *std::max_element(ticks_cpu_ms.begin(), ticks_cpu_ms.end()), "ms");
    print(base + "tick_max_after_first_2_s", steady.empty() ? 0.0 : *std::max_element(steady.begin(), steady.end()),
          "ms");
    print(base + "ticks_over_1_ms",
          double(std::count_if(ticks_ms.begin(), ticks_ms.end(), [](double ms) { return ms > 1.0; })), "ticks");
    print(base + "ticks_over_1_ms_after_first_2_s",
          double(std::count_if(steady.begin(), steady.end(), [](double ms) { return ms > 1.0; })), "ticks");
    print(base + "ticks_after_first_2_s", double(steady.size()), "ticks");
    coordinator.set_prober(nullptr);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

// Spins on the clock for `seconds` and prints the gaps between readings
// over 0.5 and 1 ms, and the largest.
void measure_machine_pauses(int seconds)
{
    QElapsedTimer clock;
    clock.start();
    qint64 previous = clock.nsecsElapsed();
    int over_half = 0, over_one = 0;
    qint64 largest = 0;
    for (qint64 now = previous; now < seconds * 1000000000LL; now = clock.nsecsElapsed()) {
        const qint64 gap = now - previous;
        previous = now;
        over_half += gap > 500000;
        over_one += gap > 1000000;
        largest = std::max(largest, gap);
    }
    print("machine_pauses_over_0_5_ms_in_" + QByteArray::number(seconds) + "_s", over_half, "pauses");
    print("machine_pauses_over_1_ms_in_" + QByteArray::number(seconds) + "_s", over_one, "pauses");
    print("machine_pause_max", largest / 1e6, "ms");
}

void run_fping_over(const QByteArray& label, const QStringList& targets)
{
    if (targets.isEmpty())
        return;
    QStringList args{QStringLiteral("-q"), QStringLiteral("-c"), QStringLiteral("3"), QStringLiteral("-p"),
                     QStringLiteral("1000"), QStringLiteral("-i"), QStringLiteral("1")};
    args += targets;
    const bench::ToolRun fping = bench::run_reference_tool(QStringLiteral("fping"), args);
    if (fping.wall < 0)
        return;
    const QByteArray p = "fping_" + QByteArray::number(targets.size()) + "_" + label + "_nodes_3_probes_";
    print(p + "wall", fping.wall, "s");
    print(p + "cpu", fping.cpu, "s");
    print(p + "probes_per_s", 3.0 * targets.size() / fping.wall, "per_s");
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
    if (argc > 1 && std::strcmp(argv[1], "icmp") == 0) {
        // Before Qt starts any thread: the namespace is the whole process's.
        if (!enter_private_network()) {
            std::fprintf(stderr, "bench: cannot make a private network namespace\n");
            return 1;
        }
        QApplication app(argc, argv);
        const int seconds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 60;
        const int nodes = argc > 3 ? std::max(0, std::atoi(argv[3])) : 10000;
        const int silent = argc > 4 ? std::max(0, std::atoi(argv[4])) : 1000;
        const IcmpSocketKind kind = argc > 5 && std::strcmp(argv[5], "raw") == 0 ? IcmpSocketKind::raw
                                                                                 : IcmpSocketKind::datagram;
        const int buffer_bytes = argc > 6 ? std::max(0, std::atoi(argv[6])) : 0;
        QTemporaryDir base;
        set_storage_base(base.path());
        ensure_default_icons();
        measure_machine_pauses(10);
        run_prober(seconds, nodes, silent, kind, buffer_bytes);
        run_fping_over("loopback", addresses(nodes));
        run_fping_over("silent", silent_addresses(silent));
        return 0;
    }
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
