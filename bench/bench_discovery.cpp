// Network sweeps with NetworkSweep (the system ping, as "Поиск узлов…" runs
// them) against `fping -a -g` on the same networks in the same run:
// 127.0.0.0/24, where every address answers, and 10.255.0.0/24, where none
// does. The second must never leave the machine: the program sweeps it only
// inside the private network namespace that run_bench_discovery.sh makes,
// where it is routed into loopback and dropped there.
//
// Usage: bench_discovery [concurrency=128]

#include "map/default_icons.h"
#include "map/storage_paths.h"
#include "monitor/network_sweep.h"

#include "bench_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

namespace {

void print(const QByteArray& name, double value, const char* unit)
{
    std::printf("%s: %.3f %s\n", name.constData(), value, unit);
    std::fflush(stdout);
}

void sweep_against_fping(const QString& network, const QByteArray& label, int concurrency)
{
    NetworkSweep sweep;
    QEventLoop loop;
    QObject::connect(&sweep, &NetworkSweep::finished, &loop, &QEventLoop::quit);
    QElapsedTimer t;
    t.start();
    sweep.start(*sweep_addresses(network), concurrency, true);
    if (sweep.running())
        loop.exec();
    const double ours = t.elapsed() / 1000.0;
    print("sweep_" + label + "_wall", ours, "s");
    print("sweep_" + label + "_hosts_found", sweep.hosts().size(), "hosts");

    const bench::ToolRun fping =
        bench::run_reference_tool(QStringLiteral("fping"), {QStringLiteral("-a"), QStringLiteral("-g"), network});
    if (fping.wall < 0)
        return;
    print("fping_" + label + "_wall", fping.wall, "s");
    print("sweep_" + label + "_over_fping", ours / fping.wall, "x");
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int concurrency = argc > 1 ? std::max(1, std::atoi(argv[1])) : 128;
    QTemporaryDir base;
    set_storage_base(base.path());
    print("sweep_concurrency", concurrency, "probes");
    sweep_against_fping(QStringLiteral("127.0.0.0/24"), "127_0_0_0_24_all_answer", concurrency);
    if (qgetenv("KESTRUNE_BENCH_NETNS") == "1")
        sweep_against_fping(QStringLiteral("10.255.0.0/24"), "10_255_0_0_24_none_answer", concurrency);
    else
        std::fprintf(stderr, "bench: 10.255.0.0/24 is swept only inside run_bench_discovery.sh's namespace\n");
    return 0;
}
