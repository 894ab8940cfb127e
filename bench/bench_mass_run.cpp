// Mass run benchmark: N nodes, each printing L lines, at concurrency C against
// the test sshd (scripts/services/sshd.sh), first by bare MassSshWorker tasks on
// a pool whose signals are only counted, then through the main window: the
// coordinator, the progress dialog with its live console. Prints the wall time
// of both, the overhead, the GUI event loop's latency during the window run
// (a 10 ms timer's lateness) and the peak RSS.
//
//   bench_mass_run                   N=1000 L=100 C=200
//   bench_mass_run --n 100 --lines 100 --c 50
//   bench_mass_run --rounds 3        medians over three bare/window pairs
//
// The sshd shares this machine but stands for remote hosts: its listener
// (and so every session it forks) runs at nice 19 during the benchmark
// (--sshd-nice), so that the program competes for the cores with itself
// only, as it does against real servers; and the nodes are spread over all
// the addresses it listens on. On one address, 200 logins at once overflow
// its listen queue (128) while the listener waits for a core: the dropped
// connections are tried again by TCP after 1, 3, 7, 15 s..., and the run
// ended with the machine idle for up to half a minute, a different length
// each time (bare runs of the same work took 57 to 84 s).

#include "mass/mass_progress_dialog.h"
#include "mass/mass_ssh_worker.h"
#include "mass_run_fixture.h"

#include "app/failure_hook.h"
#include "bench_support.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThreadPool>

#include <sys/resource.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <vector>

using bench::Server;

namespace {

Server load_server() { return bench::load_server(QStringLiteral(KESTRUNE_SOURCE_DIR "/build/test-env/sshd.env")); }

// Sets the nice value of the test sshd's listener for the benchmark's life.
class SshdNice {
public:
    explicit SshdNice(int nice)
    {
        const QByteArray dir = qgetenv("KESTRUNE_SSHD_DIR");
        QFile file(QString::fromLocal8Bit(dir.isEmpty() ? QByteArray("/tmp/kestrune-sshd") : dir) + QStringLiteral("/sshd.pid"));
        if (!file.open(QIODevice::ReadOnly) || (pid_ = file.readAll().trimmed().toInt()) <= 0) {
            std::fprintf(stderr, "sshd pid not found; its nice value stays\n");
            pid_ = 0;
            return;
        }
        errno = 0;
        before_ = getpriority(PRIO_PROCESS, id_t(pid_));
        if (errno != 0 || setpriority(PRIO_PROCESS, id_t(pid_), nice) != 0) {
            std::fprintf(stderr, "cannot set the sshd's nice value\n");
            pid_ = 0;
            return;
        }
        std::printf("# sshd (pid %d) at nice %d\n", pid_, nice);
    }
    ~SshdNice()
    {
        if (pid_)
            setpriority(PRIO_PROCESS, id_t(pid_), before_);
    }

private:
    int pid_ = 0;
    int before_ = 0;
};

void print(const char* name, double value, const char* unit, int precision = 3)
{
    std::printf("%s: %.*f %s\n", name, precision, value, unit);
    std::fflush(stdout);
}

struct Result {
    double seconds = 0;
    int correct = 0;
};

// Node i's address: the server's addresses in turn.
QString address_of(const Server& s, int i)
{
    const QStringList all = s.all_hosts();
    return all[i % all.size()];
}

Result run_workers(const Server& s, int n, int c, const QString& command, const QString& expected_last)
{
    QObject sink;
    QThreadPool pool;
    pool.setMaxThreadCount(c);
    int finished = 0, correct = 0;
    qint64 lines = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < n; ++i) {
        auto* w = new MassSshWorker(1, QStringLiteral("node-%1").arg(i), address_of(s, i), s.user, s.password, command,
                                    false, {}, false, 300);
        w->bulk_threads = c;  // as the coordinator sets it
        QObject::connect(w->signals, &MassSshSignals::status_changed, &sink, [](int, const QString&, const QString&) {});
        QObject::connect(w->signals, &MassSshSignals::live_output_lines, &sink,
                         [&lines](int, const QString&, const QString& batch) { lines += batch.count(QLatin1Char('\n')) + 1; });
        QObject::connect(w->signals, &MassSshSignals::finished, &sink,
                         [&](int, const QString&, const QString& text) {
                             ++finished;
                             correct += text.endsWith(expected_last);
                         });
        pool.start(w);
    }
    while (finished < n)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double seconds = clock.elapsed() / 1000.0;
    pool.waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return {seconds, correct};
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(std::min<double>(v.size() - 1, p / 100.0 * v.size()));
    return v[i];
}

}  // namespace

int main(int argc, char** argv)
{
    // Settings, known hosts and the program's folders stay in a private HOME.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/kestrune-bench-XXXXXX"));
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    install_failure_hook();
    KestruneApplication app(argc, argv);
    QCommandLineParser cli;
    cli.addHelpOption();
    cli.addOption({QStringLiteral("n"), QStringLiteral("Nodes."), QStringLiteral("N"), QStringLiteral("1000")});
    cli.addOption({QStringLiteral("lines"), QStringLiteral("Lines per node."), QStringLiteral("L"), QStringLiteral("100")});
    cli.addOption({QStringLiteral("c"), QStringLiteral("Concurrency."), QStringLiteral("C"), QStringLiteral("200")});
    cli.addOption({QStringLiteral("rounds"), QStringLiteral("Bare and window runs, alternating."), QStringLiteral("R"),
                    QStringLiteral("1")});
    cli.addOption({QStringLiteral("sshd-nice"), QStringLiteral("Nice value of the test sshd meanwhile."),
                   QStringLiteral("NICE"), QStringLiteral("19")});
    cli.process(app);
    const int rounds = std::max(1, cli.value(QStringLiteral("rounds")).toInt());
    const int n = cli.value(QStringLiteral("n")).toInt();
    const int lines = cli.value(QStringLiteral("lines")).toInt();
    const int c = cli.value(QStringLiteral("c")).toInt();

    const Server server = load_server();
    if (server.host.isEmpty() || server.password.isEmpty()) {
        std::fprintf(stderr, "test sshd not running: scripts/services/sshd.sh start\n");
        return 2;
    }
    const SshdNice sshd_nice(cli.value(QStringLiteral("sshd-nice")).toInt());
    {
        QDir().mkpath(home.filePath(QStringLiteral(".ssh")));
        QFile kh(MassSshWorker::known_hosts_path());
        QFile pub(server.host_key_pub);
        if (kh.open(QIODevice::WriteOnly) && pub.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> parts = pub.readAll().trimmed().split(' ');
            if (parts.size() >= 2)
                for (const QString& host : server.all_hosts())
                    kh.write(host.toUtf8() + ' ' + parts[0] + ' ' + parts[1] + '\n');
        }
    }
    const QString command = QStringLiteral("seq -f 'line %g of this node' 1 %1").arg(lines);
    const QString last = QStringLiteral("line %1 of this node").arg(lines);
    std::printf("# N=%d nodes, %d lines each, concurrency %d, over %lld server addresses\n", n, lines, c,
                static_cast<long long>(server.all_hosts().size()));

    mass_test::MapWindow map;
    QList<std::tuple<QString, QString, QString>> rules;
    for (const QString& host : server.all_hosts())
        rules.append({host, server.user, server.password});
    map.unlock_with_rules(rules);
    QList<ComputerNode*> nodes;
    for (int i = 0; i < n; ++i) {
        // Laid out like a real map: 40 to a row.
        nodes.append(map.add(QStringLiteral("node-%1").arg(i), address_of(server, i)));
        nodes.last()->setPos((i % 40) * 130.0, (i / 40) * 100.0);
    }
    map.window->show();

    std::vector<double> lateness_ms;  // of every window run
    QElapsedTimer tick_clock;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        lateness_ms.push_back(std::max<double>(0, tick_clock.nsecsElapsed() / 1e6 - 10.0));
        tick_clock.restart();
    });

    // The server shares this machine, so its pace drifts from run to run:
    // bare and window runs alternate and each window run is compared with
    // the bare run just before it.
    std::vector<double> overheads, starts;
    for (int round = 1; round <= rounds; ++round) {
        const Result bare = run_workers(server, n, c, command, last);
        std::printf("round %d\n", round);
        print("workers_wall", bare.seconds, "s");
        std::printf("workers_correct: %d of %d\n", bare.correct, n);

        QElapsedTimer clock;
        clock.start();
        tick_clock.start();
        ticker.start(10);
        QElapsedTimer start_clock;
        start_clock.start();
        const double cpu_before = bench::thread_cpu_ms();
        const double wait_before = bench::thread_runqueue_wait_ms();
        map.run(nodes, mass_test::RunOptions{command, c, 300, false, false});
        const double start_seconds = start_clock.elapsed() / 1000.0;
        // Waits like the program's own event loop does (blocking until
        // something happens; the ticker wakes it every 10 ms), not by spinning.
        auto finished = [&] {
            return map.window->mass_progress
                && map.window->mass_progress->btn_close->text() == QStringLiteral("Показать результаты");
        };
        while (!finished() && clock.elapsed() < 3600 * 1000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const bool done = finished();
        const double seconds = clock.elapsed() / 1000.0;
        const double gui_cpu = bench::thread_cpu_ms() - cpu_before;
        const double gui_wait = bench::thread_runqueue_wait_ms() - wait_before;
        ticker.stop();
        int correct = 0;
        for (const auto& [name, text] : map.window->mass_results.entries())
            correct += text.endsWith(last);
        print("window_wall", seconds, "s");
        std::printf("window_correct: %d of %d%s\n", correct, n, done ? "" : " (did not complete)");
        print("window_start", start_seconds, "s");
        print("window_overhead", (seconds / bare.seconds - 1) * 100, "%", 1);
        print("gui_thread_cpu", gui_cpu / 1000, "s");
        print("gui_thread_waiting_for_cpu", gui_wait / 1000, "s");
        overheads.push_back((seconds / bare.seconds - 1) * 100);
        starts.push_back(start_seconds);
        map.window->mass_pool->waitForDone();
    }
    std::printf("all %d rounds\n", rounds);
    print("window_overhead_median", bench::median(overheads), "%", 1);
    print("window_start_median", bench::median(starts), "s");
    print("event_loop_latency_p50", percentile(lateness_ms, 50), "ms", 1);
    print("event_loop_latency_p99", percentile(lateness_ms, 99), "ms", 1);
    print("event_loop_latency_max", percentile(lateness_ms, 100), "ms", 1);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    print("peak_rss", usage.ru_maxrss / 1024.0, "MiB", 1);
    map.window->mass_pool->waitForDone();
    return 0;
}
