// bench_traffic: link traffic for a map of 1,000 links, each end its own
// interface: 2,000 interface ends on 1,000 loopback agents (127.20.x.y, two
// interfaces each) served by one snmpd, polled by TrafficPoller every 10 s
// for 120 s with every rate written through TrafficHistory, as the window
// does. As root the run has a network namespace of its own (udp/161; the two
// interfaces are its loopback and a veth); otherwise the machine's namespace
// on a free port (loopback and the first other interface).
//
// Prints: rates and failures; per end the time between two rates (95th
// percentile and maximum) over the interval (goal ≤ 1.1); this process's CPU
// over the polling window as a share of one core (and that of the 10 ms
// measuring timer alone, measured first); the GUI thread's lateness (a 10 ms
// timer: 99th percentile and maximum). Then the history file's size after
// the run, and what one link costs a year: a store filled with what the
// retention keeps for one link (48 h of raw samples every 10 s and 90 days
// of five-minute buckets, both ends), then one more day at 10 s pruned every
// ten minutes as the history does, so freed pages are seen to be reused;
// after a year nothing more is kept, so that file is the link-year. The graph
// dialog over that file, range Month: from construction to `series_shown`,
// and to the dialog painted (first open and the worst of four more). Last,
// MRTG over the same 2,000 interfaces (SNMPv2c, 64-bit counters), run twice
// (the first run creates its logs, the second is a steady round): wall time
// and CPU of each.
//
// Usage: bench_traffic [seconds=120] [links=1000] [interval=10] [mrtg=1]
// A short run for development: bench_traffic 30 100 5 0

#include "bench_support.h"

#include "snmp/snmp_poller.h"
#include "traffic/traffic_graph_dialog.h"
#include "traffic/traffic_history.h"
#include "traffic/traffic_poller.h"
#include "traffic/traffic_store.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <net/if.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

void print(const char* name, double value, const char* unit, int decimals = 3)
{
    std::printf("%s: %.*f %s\n", name, decimals, value, unit);
    std::fflush(stdout);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The two interfaces every agent reports as a link's end.
std::pair<int, int> two_interfaces(bool private_net)
{
    const int lo = int(if_nametoindex("lo"));
    if (private_net)
        return {lo, int(if_nametoindex("bench0a"))};
    int other = 0;
    if (struct if_nameindex* names = if_nameindex()) {
        for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
            if (int(n->if_index) != lo) {
                other = int(n->if_index);
                break;
            }
        }
        if_freenameindex(names);
    }
    return {lo, other};
}

qint64 file_size(const QString& path)
{
    qint64 total = 0;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        total += QFileInfo(path + QString::fromLatin1(suffix)).size();
    return total;
}

// A plausible day's shape (busy afternoons, quiet nights) with some noise,
// in bit/s of a 1 Gbit/s port.
double synthetic_rate(qint64 at_ms, double phase)
{
    const double day = double(at_ms % (24LL * 3600 * 1000)) / (24.0 * 3600 * 1000);
    const double noise = double(qHash(at_ms, size_t(phase * 1000)) % 1000) / 1000.0;
    return 1e8 * (1.5 + std::sin(2 * M_PI * (day + phase))) * (0.8 + 0.4 * noise);
}

// Fills `path` with what the retention keeps for the link's two ends at
// `end_ms`: five-minute samples for the 90 days before the last 48 hours
// (each lands in a bucket of its own; its raw row is pruned like any aged
// one), then a rate every 10 s. Then one more day from `end_ms` at 10 s,
// pruned every ten minutes as the history does. Returns the size before and
// after that day.
std::pair<qint64, qint64> fill_link_history(const QString& path, const QList<TrafficKey>& ends, qint64 end_ms,
                                            qint64 extra_ms)
{
    TrafficBatch batch;
    auto add = [&](TrafficStore& store, qint64 at, double seconds) {
        for (qsizetype e = 0; e < ends.size(); ++e)
            batch.emplace_back(ends[e], TrafficSample{at, synthetic_rate(at, 0.1 * double(e)),
                                                      synthetic_rate(at, 0.5 + 0.1 * double(e)), seconds});
        if (batch.size() >= 20000) {
            store.write(batch);
            batch.clear();
        }
    };
    {
        TrafficStore store(path);
        const qint64 raw_from = end_ms - TrafficStore::kRawKeepMs;
        for (qint64 at = end_ms - TrafficStore::kBucketsKeepMs; at < raw_from; at += TrafficStore::kBucketMs)
            add(store, at, 300);
        for (qint64 at = raw_from; at < end_ms; at += 10000)
            add(store, at, 10);
        store.write(batch);
        batch.clear();
        store.prune(end_ms);
    }
    // Sizes with the file closed: its write-ahead log folded in and gone.
    const qint64 filled = file_size(path);
    {
        TrafficStore store(path);
        for (qint64 at = end_ms; at < end_ms + extra_ms; at += 10000) {
            add(store, at, 10);
            if ((at - end_ms) % TrafficHistory::kPruneMs == 0) {
                store.write(batch);
                batch.clear();
                store.prune(at);
            }
        }
        store.write(batch);
        store.prune(end_ms + extra_ms);
    }
    return {filled, file_size(path)};
}

// How the file's pages are spent: in use, free (left by pruning, reused by
// later writes), and per table and index where SQLite keeps dbstat.
void print_pages(const char* what, const QString& path)
{
    const QString name = QStringLiteral("bench-pages-%1").arg(QString::fromLatin1(what));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            auto value = [&db](const char* sql) {
                QSqlQuery q(db);
                return q.exec(QString::fromLatin1(sql)) && q.next() ? q.value(0).toLongLong() : -1;
            };
            const qint64 page = value("PRAGMA page_size");
            const qint64 pages = value("PRAGMA page_count");
            const qint64 free = value("PRAGMA freelist_count");
            std::printf("%s pages: %lld of %lld B, %lld free (%.2f MiB in use)\n", what, static_cast<long long>(pages),
                        static_cast<long long>(page), static_cast<long long>(free),
                        double((pages - free) * page) / 1048576.0);
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT name, SUM(pgsize), SUM(ncell) FROM dbstat GROUP BY name "
                                      "ORDER BY 2 DESC"))) {
                while (q.next())
                    std::printf("  %s: %.2f MiB, %lld rows\n", qPrintable(q.value(0).toString()),
                                q.value(1).toDouble() / 1048576.0, q.value(2).toLongLong());
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
}

struct GraphOpen {
    double shown_ms = -1;
    double painted_ms = -1;
    qsizetype points = 0;
};

GraphOpen open_graph(TrafficHistory& history, const TrafficKey& key)
{
    GraphOpen result;
    QElapsedTimer clock;
    clock.start();
    auto* dialog = new TrafficGraphDialog(&history, key, QStringLiteral("bench"), false);
    QEventLoop loop;
    QObject::connect(dialog, &TrafficGraphDialog::series_shown, &loop, [&] {
        // The hour asked for at construction is dropped by the dialog; only
        // the month comes here.
        result.shown_ms = double(clock.nsecsElapsed()) / 1e6;
        loop.quit();
    });
    dialog->set_range(TrafficGraphDialog::Range::Month);
    dialog->show();
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    if (result.shown_ms >= 0) {
        // The chart drawn with the month's points in it, as the screen gets it.
        dialog->grab();
        result.painted_ms = double(clock.nsecsElapsed()) / 1e6;
        result.points = dialog->shown().points.size();
    }
    delete dialog;
    return result;
}

struct MrtgRun {
    double wall = -1;
    double cpu = 0;
    int logs = 0;        // targets with a log file after the run
    int errors = 0;      // lines of its log that say ERROR or an SNMP error
    QString first_error;
};

MrtgRun run_mrtg(const QString& dir, const QString& cfg)
{
    MrtgRun run;
    const QString log = QDir(dir).filePath(QStringLiteral("mrtg-run.log"));
    QFile::remove(log);
    const bench::ToolRun tool = bench::run_reference_tool(
        QStringLiteral("env"),
        {QStringLiteral("LANG=C"), QStringLiteral("LC_ALL=C"), QStringLiteral("mrtg"),
         QStringLiteral("--lock-file"), QDir(dir).filePath(QStringLiteral("mrtg.lock")), QStringLiteral("--confcache-file"),
         QDir(dir).filePath(QStringLiteral("mrtg.ok")), QStringLiteral("--logging"), log, cfg});
    run.wall = tool.wall;
    run.cpu = tool.cpu;
    QDirIterator logs(QDir(dir).filePath(QStringLiteral("work")), {QStringLiteral("*.log")}, QDir::Files);
    while (logs.hasNext()) {
        logs.next();
        ++run.logs;
    }
    QFile f(log);
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.contains("ERROR") && !line.contains("SNMP Error") && !line.contains("SNMPGET Problem"))
                continue;
            if (run.errors++ == 0)
                run.first_error = QString::fromUtf8(line.trimmed());
        }
    }
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    // The offscreen platform says so at every dialog shown.
    static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (!message.contains(QStringLiteral("propagateSizeHints")))
            previous(type, context, message);
    });
    const bool private_net = bench::enter_private_network(1);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int seconds = args.size() > 1 ? args[1].toInt() : 120;
    const int links = args.size() > 2 ? args[2].toInt() : 1000;
    const int interval_s = args.size() > 3 ? args[3].toInt() : 10;
    const bool with_mrtg = args.size() > 4 ? args[4] != QStringLiteral("0") : true;

    std::printf("loadavg_start: %s\n", qPrintable(bench::loadavg()));
    std::printf("network: %s\n", private_net ? "private namespace, udp/161" : "machine's namespace, free port");
    const auto [if_a, if_b] = two_interfaces(private_net);
    std::printf("interfaces: ifIndex %d and %d on each of %d agents\n", if_a, if_b, links);
    if (if_a <= 0 || if_b <= 0) {
        std::fprintf(stderr, "bench_traffic: no two interfaces to read\n");
        return 1;
    }
    bench::LoopbackSnmpd snmpd(private_net);
    if (!snmpd.start()) {
        std::fprintf(stderr, "bench_traffic: snmpd did not start\n");
        return 1;
    }
    QTemporaryDir dir;
    SnmpTarget base;
    base.port = std::uint16_t(snmpd.port());
    base.credential = SnmpCredential::v2c(snmpd.community().toUtf8());

    // Threads told apart by when they appear: the SNMP engine's with the
    // first request, the history's with the history.
    QMap<int, QString> thread_names{{int(::getpid()), QStringLiteral("main (GUI)")}};
    auto name_new_threads = [&thread_names](const QString& name) {
        for (int tid : bench::thread_cpu_seconds().keys())
            if (!thread_names.contains(tid))
                thread_names.insert(tid, name);
    };
    name_new_threads(QStringLiteral("Qt and start-up"));
    SnmpPoller snmp;
    {
        // Until the agent answers.
        SnmpTarget first = base;
        first.address = bench::loopback_agent_address(0);
        bool answered = false;
        for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
            QEventLoop loop;
            QObject::connect(&snmp, &SnmpPoller::finished, &loop, [&](quint64, const SnmpResult& r) {
                answered = r.error.ok();
                loop.quit();
            });
            snmp.get(first, {SnmpOid::of("1.3.6.1.2.1.1.3.0")});
            loop.exec();
            if (!answered)
                QThread::msleep(100);
        }
        if (!answered) {
            std::fprintf(stderr, "bench_traffic: snmpd does not answer\n");
            return 1;
        }
    }
    name_new_threads(QStringLiteral("SNMP engine"));

    // Two ends on two agents would make a link; here each agent carries both
    // ends of one link, which is the same work for the poller (one GET per
    // agent per round with two interfaces).
    QList<InterfaceEnd> ends;
    for (int i = 0; i < links; ++i) {
        ends.append({bench::loopback_agent_address(i), if_a});
        ends.append({bench::loopback_agent_address(i), if_b});
    }
    TrafficPoller poller(&snmp, [&base](const QString& ip) -> std::optional<SnmpTarget> {
        SnmpTarget t = base;
        t.address = ip;
        return t;
    });
    poller.set_interval_ms(interval_s * 1000);
    poller.set_interfaces(ends);

    const QString history_path = traffic_history_path(dir.path());
    auto* history = new TrafficHistory(history_path);
    name_new_threads(QStringLiteral("history writer"));

    QElapsedTimer clock;
    QHash<InterfaceEnd, qint64> last_rate_ms;
    std::vector<double> gaps;
    qint64 rates = 0;
    QObject::connect(&poller, &TrafficPoller::rate_measured, &app,
                     [&](const InterfaceEnd& end, qint64 at_ms, const CounterRate& rate) {
                         const qint64 now = clock.elapsed();
                         ++rates;
                         const auto it = last_rate_ms.find(end);
                         if (it != last_rate_ms.end())
                             gaps.push_back(double(now - *it) / 1000.0);
                         last_rate_ms.insert(end, now);
                         history->record(TrafficKey{QStringLiteral("bench"), end.ip, end.if_index},
                                         TrafficSample{at_ms, rate.in_bps, rate.out_bps, rate.seconds});
                     });
    qint64 silent = 0;
    QString first_error;
    QObject::connect(&poller, &TrafficPoller::loads_changed, &app, [&](const QList<InterfaceEnd>& changed) {
        for (const InterfaceEnd& e : changed) {
            const std::optional<InterfaceLoad> load = poller.load(e);
            if (load && (load->agent_silent || !load->error.isEmpty())) {
                ++silent;
                if (first_error.isEmpty())
                    first_error = load->error;
            }
        }
    });

    // The GUI thread's lateness: a 10 ms timer and when it really came.
    std::vector<double> lateness;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QElapsedTimer since_tick;
    QObject::connect(&tick, &QTimer::timeout, &app, [&] {
        lateness.push_back(std::max(0.0, double(since_tick.nsecsElapsed()) / 1e6 - 10.0));
        since_tick.start();
    });
    // The measuring timer alone first, so its own share can be told apart.
    since_tick.start();
    tick.start(10);
    const double idle_before = bench::cpu_seconds(RUSAGE_SELF);
    QElapsedTimer idle_clock;
    idle_clock.start();
    QTimer::singleShot(3000, &app, &QCoreApplication::quit);
    app.exec();
    const double idle_share = (bench::cpu_seconds(RUSAGE_SELF) - idle_before) / (double(idle_clock.elapsed()) / 1000.0);
    lateness.clear();

    const QMap<int, double> threads_before = bench::thread_cpu_seconds();
    const double cpu_before = bench::cpu_seconds(RUSAGE_SELF);
    clock.start();
    poller.start();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    poller.stop();
    tick.stop();
    const double cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu_before;
    const double wall = double(clock.elapsed()) / 1000.0;
    const QMap<int, double> threads_after = bench::thread_cpu_seconds();

    qint64 ends_without_speed = 0;
    for (const InterfaceEnd& e : ends) {
        const std::optional<InterfaceLoad> load = poller.load(e);
        if (load && load->answered && load->speed_bps == 0)
            ++ends_without_speed;
    }
    print("links", links, "", 0);
    print("interface ends", double(ends.size()), "", 0);
    print("interval", interval_s, "s", 0);
    print("polling window", wall, "s");
    print("rates", double(rates), "", 0);
    print("ends with at least one rate", double(last_rate_ms.size()), "", 0);
    print("ends that reported no speed", double(ends_without_speed), "", 0);
    std::printf("failed readings: %lld%s%s\n", static_cast<long long>(silent), first_error.isEmpty() ? "" : " first: ",
                qPrintable(first_error));
    print("time between rates of one end p95", percentile(gaps, 0.95), "s");
    print("time between rates of one end max", gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end()), "s");
    print("time between rates p95 / interval", percentile(gaps, 0.95) / interval_s, "(goal <= 1.1)");
    print("time between rates max / interval",
          (gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end())) / interval_s, "");
    print("cpu of one core", 100.0 * cpu / wall, "% (goal < 3)");
    print("cpu of one core, the 10 ms timer alone", 100.0 * idle_share, "%");
    print("cpu per round", cpu / (wall / interval_s) * 1000.0, "ms");
    for (auto it = threads_after.cbegin(); it != threads_after.cend(); ++it) {
        const double used = it.value() - threads_before.value(it.key());
        if (used >= 0.01)
            std::printf("  thread %s: %.2f s (%.2f %% of one core)\n",
                        qPrintable(thread_names.value(it.key(), QStringLiteral("other %1").arg(it.key()))), used,
                        100.0 * used / wall);
    }
    print("gui lateness p99", percentile(lateness, 0.99), "ms (goal <= 20)");
    print("gui lateness max", lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end()), "ms");
    std::printf("loadavg_after_polling: %s\n", qPrintable(bench::loadavg()));

    // Everything written, the file closed (its journal folded in).
    history->wait_idle();
    delete history;
    const qint64 run_size = file_size(history_path);
    print("history file after the run", double(run_size) / 1024.0, "KiB", 1);
    print_pages("run history", history_path);
    print("history bytes per stored rate", rates ? double(run_size) / double(rates) : 0, "B", 1);

    // One link's year: what the retention keeps, then one more day pruned.
    const QList<TrafficKey> link{{QStringLiteral("bench"), QStringLiteral("127.30.0.1"), 1},
                                 {QStringLiteral("bench"), QStringLiteral("127.30.0.2"), 1}};
    const QString link_path = dir.filePath(QStringLiteral("one_link.db"));
    const qint64 day = 24LL * 3600 * 1000;
    QElapsedTimer fill_clock;
    fill_clock.start();
    const auto [filled, after_day] = fill_link_history(link_path, link, QDateTime::currentMSecsSinceEpoch() - day, day);
    print("one link's retention written in", double(fill_clock.elapsed()) / 1000.0, "s", 1);
    print("one link (2 ends): 48 h raw + 90 days of buckets", double(filled) / 1048576.0, "MiB", 2);
    print("one link after one more day, pruned as it goes", double(after_day) / 1048576.0, "MiB", 2);
    print_pages("one link", link_path);
    print("per link-year (retention-bound)", double(std::max(filled, after_day)) / 1048576.0, "MiB", 2);
    print("per year for all links", double(std::max(filled, after_day)) * links / 1073741824.0, "GiB", 2);

    // The graph of that link's first end, range Month.
    {
        TrafficHistory graph_history(link_path);
        const GraphOpen first = open_graph(graph_history, link[0]);
        double worst_shown = 0, worst_painted = 0;
        for (int i = 0; i < 4; ++i) {
            const GraphOpen again = open_graph(graph_history, link[0]);
            worst_shown = std::max(worst_shown, again.shown_ms);
            worst_painted = std::max(worst_painted, again.painted_ms);
        }
        print("graph points shown (month)", double(first.points), "", 0);
        print("graph month first open to series_shown", first.shown_ms, "ms (goal < 300)", 1);
        print("graph month first open to painted", first.painted_ms, "ms", 1);
        print("graph month later opens worst to series_shown", worst_shown, "ms", 1);
        print("graph month later opens worst to painted", worst_painted, "ms", 1);
    }

    if (with_mrtg) {
        const QString mrtg_dir = dir.filePath(QStringLiteral("mrtg"));
        QDir().mkpath(mrtg_dir + QStringLiteral("/work"));
        const QString cfg = mrtg_dir + QStringLiteral("/mrtg.cfg");
        QFile f(cfg);
        f.open(QIODevice::WriteOnly);
        QByteArray text = QStringLiteral("WorkDir: %1/work\nRunAsDaemon: no\nOptions[_]: growright, bits\n\n")
                              .arg(mrtg_dir)
                              .toUtf8();
        for (int i = 0; i < links; ++i) {
            for (int index : {if_a, if_b}) {
                // SNMPv2c, so MRTG reads the 64-bit counters as we do.
                const QString name = QStringLiteral("a%1_%2").arg(i).arg(index);
                text += QStringLiteral("Target[%1]: %2:%3@%4:%5::::2\nMaxBytes[%1]: 1250000000\nTitle[%1]: %1\n")
                            .arg(name)
                            .arg(index)
                            .arg(snmpd.community(), bench::loopback_agent_address(i))
                            .arg(snmpd.port())
                            .toUtf8();
            }
        }
        f.write(text);
        f.close();
        for (int round = 1; round <= 2; ++round) {
            const MrtgRun run = run_mrtg(mrtg_dir, cfg);
            if (run.wall < 0)
                break;
            const QByteArray prefix = round == 1 ? "mrtg first run (creates its files)" : "mrtg second run (a round)";
            print((prefix + " wall").constData(), run.wall, "s");
            print((prefix + " cpu").constData(), run.cpu, "s");
            print((prefix + " targets with a log").constData(), run.logs, "", 0);
            std::printf("%s errors logged: %d%s%s\n", prefix.constData(), run.errors,
                        run.first_error.isEmpty() ? "" : " first: ", qPrintable(run.first_error.left(200)));
        }
        print("our cpu per round", cpu / (wall / interval_s), "s");
    }
    std::printf("loadavg_end: %s\n", qPrintable(bench::loadavg()));
    std::fflush(stdout);
    return 0;
}
