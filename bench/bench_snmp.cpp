// bench_snmp: one round of device facts (system group and interface table)
// from 1,000 agents, against net-snmp's snmpbulkwalk started once per node and
// table as a script would (-Cr25) over the same addresses.
//
// One snmpd, bound to 0.0.0.0, answers on 1,000 loopback addresses
// (127.20.x.y) from the address it was asked on, so the poller cannot tell it
// from 1,000 agents. As root the benchmark runs in a network namespace of its
// own (udp/161, loopback and 24 veth interfaces for an interface table the
// size of a small switch's, nothing of the machine's); otherwise in the
// machine's namespace on a free port.
//
// Usage: bench_snmp [nodes=1000] [skip-reference]
// Prints one figure a line (`name: value unit`).

#include "bench_support.h"

#include "snmp/snmp_device_facts.h"
#include "snmp/snmp_poller.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {

struct Round {
    double wall_s = 0;
    double cpu_s = 0;
    int ok = 0;
    int failed = 0;
    qsizetype interfaces = 0;
    QString first_error;
};

Round poller_round(SnmpPoller& poller, const QList<SnmpTarget>& targets)
{
    Round round;
    QHash<quint64, int> system_of, table_of;
    QVector<int> parts(targets.size(), 0);
    QEventLoop loop;
    qsizetype left = 0;
    auto c = QObject::connect(&poller, &SnmpPoller::finished, &loop, [&](quint64 id, const SnmpResult& r) {
        if (!r.error.ok()) {
            ++round.failed;
            if (round.first_error.isEmpty())
                round.first_error = r.error.text;
        } else if (table_of.contains(id)) {
            // Parsed as the dialog parses it: part of the program's work.
            round.interfaces += parse_interface_facts(r.rows).size();
            ++round.ok;
        } else {
            if (!parse_system_facts(r.rows).name.isEmpty())
                ++round.ok;
        }
        if (--left == 0)
            loop.quit();
    });
    const double cpu_before = bench::cpu_seconds(RUSAGE_SELF);
    QElapsedTimer clock;
    clock.start();
    const SnmpWalkPlan table = snmp_interface_walk();
    const QList<SnmpOid> system = snmp_system_oids();
    for (int i = 0; i < targets.size(); ++i) {
        system_of.insert(poller.get(targets[i], system), i);
        table_of.insert(poller.walk(targets[i], table), i);
    }
    left = 2 * targets.size();
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    loop.exec();
    round.wall_s = clock.elapsed() / 1000.0;
    round.cpu_s = bench::cpu_seconds(RUSAGE_SELF) - cpu_before;
    QObject::disconnect(c);
    return round;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool private_net = bench::enter_private_network(12);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int nodes = args.size() > 1 ? args[1].toInt() : 1000;
    const bool skip_reference = args.contains(QStringLiteral("skip-reference"));

    std::printf("loadavg_start: %s\n", qPrintable(bench::loadavg()));
    std::printf("network: %s\n", private_net ? "private namespace, udp/161" : "machine's namespace, free port");
    bench::LoopbackSnmpd snmpd(private_net);
    if (!snmpd.start()) {
        std::fprintf(stderr, "bench_snmp: snmpd did not start\n");
        return 1;
    }
    const int port = snmpd.port();
    const QString community = snmpd.community();

    QList<SnmpTarget> targets;
    for (int i = 0; i < nodes; ++i) {
        SnmpTarget t;
        t.address = bench::loopback_agent_address(i);
        t.port = static_cast<std::uint16_t>(port);
        t.credential = SnmpCredential::v2c(community.toUtf8());
        targets << t;
    }
    SnmpPoller poller;
    // Until the agent answers.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const Round probe = poller_round(poller, {targets.first()});
        if (probe.failed == 0)
            break;
        QThread::msleep(100);
    }

    const Round round = poller_round(poller, targets);
    std::printf("nodes: %d\n", nodes);
    std::printf("poller_round_wall: %.3f s\n", round.wall_s);
    std::printf("poller_round_cpu: %.3f s\n", round.cpu_s);
    std::printf("poller_answers_ok: %d of %d\n", round.ok, 2 * nodes);
    std::printf("poller_failed: %d%s%s\n", round.failed, round.first_error.isEmpty() ? "" : " first: ",
                qPrintable(round.first_error));
    std::printf("interfaces_read: %lld (%.1f a node)\n", static_cast<long long>(round.interfaces),
                double(round.interfaces) / nodes);
    std::printf("peak_rss: %ld KiB\n", bench::peak_rss_kb());

    if (!skip_reference) {
        // As a shell loop would: one snmpbulkwalk per node and table, in turn.
        double wall = 0, cpu = 0;
        QProcessEnvironment plain = QProcessEnvironment::systemEnvironment();
        for (int i = 0; i < nodes; ++i) {
            for (const char* table : {"1.3.6.1.2.1.1", "1.3.6.1.2.1.2.2"}) {
                const bench::ToolRun run = bench::run_reference_tool(
                    QStringLiteral("snmpbulkwalk"),
                    {QStringLiteral("-v2c"), QStringLiteral("-c"), community, QStringLiteral("-Cr25"),
                     QStringLiteral("-On"), QStringLiteral("%1:%2").arg(bench::loopback_agent_address(i)).arg(port),
                     QString::fromLatin1(table)});
                if (run.wall < 0)
                    return 1;
                wall += run.wall;
                cpu += run.cpu;
            }
        }
        std::printf("snmpbulkwalk_script_wall: %.3f s\n", wall);
        std::printf("snmpbulkwalk_script_cpu: %.3f s\n", cpu);
        std::printf("round_over_script: %.4f\n", round.wall_s / wall);
    }
    std::printf("loadavg_end: %s\n", qPrintable(bench::loadavg()));
    return 0;
}
