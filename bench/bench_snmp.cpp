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

#include <sched.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool run_tool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Before anything else runs: the namespace is the whole process's.
bool enter_private_network()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0)
        return false;
    if (!run_tool(QStringLiteral("ip"), QStringLiteral("link set lo up").split(' ')))
        return false;
    QString batch;
    for (int i = 0; i < 12; ++i)
        batch += QStringLiteral("link add bench%1a type veth peer name bench%1b\nlink set bench%1a up\nlink set bench%1b up\n")
                     .arg(i);
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("-batch"), QStringLiteral("-")});
    ip.write(batch.toLatin1());
    ip.closeWriteChannel();
    return ip.waitForFinished(30000) && ip.exitCode() == 0;
}

int free_udp_port()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

QString node_address(int i) { return QStringLiteral("127.20.%1.%2").arg(i / 250).arg(i % 250 + 1); }

QString loadavg()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll().trimmed()) : QString();
}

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
    const SnmpWalkSpec table = snmp_interface_walk();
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
    const bool private_net = enter_private_network();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int nodes = args.size() > 1 ? args[1].toInt() : 1000;
    const bool skip_reference = args.contains(QStringLiteral("skip-reference"));

    std::printf("loadavg_start: %s\n", qPrintable(loadavg()));
    std::printf("network: %s\n", private_net ? "private namespace, udp/161" : "machine's namespace, free port");
    QTemporaryDir dir;
    const int port = private_net ? 161 : free_udp_port();
    const QString community = QStringLiteral("bench-%1").arg(::getpid());
    {
        QFile conf(dir.filePath(QStringLiteral("snmpd.conf")));
        conf.open(QIODevice::WriteOnly);
        conf.write(QStringLiteral("agentAddress udp:0.0.0.0:%1\nrocommunity %2 default\n"
                                  "dontLogTCPWrappersConnects yes\nsysLocation bench\n")
                       .arg(port)
                       .arg(community)
                       .toUtf8());
    }
    QProcess snmpd;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MIBS"), QString());
    env.insert(QStringLiteral("SNMP_PERSISTENT_DIR"), dir.path());
    snmpd.setProcessEnvironment(env);
    snmpd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    snmpd.start(QStringLiteral("snmpd"), {QStringLiteral("-f"), QStringLiteral("-C"), QStringLiteral("-c"),
                                         dir.filePath(QStringLiteral("snmpd.conf")), QStringLiteral("-Lf"),
                                         dir.filePath(QStringLiteral("snmpd.log")), QStringLiteral("-r")});
    if (!snmpd.waitForStarted(10000)) {
        std::fprintf(stderr, "bench_snmp: snmpd did not start\n");
        return 1;
    }

    QList<SnmpTarget> targets;
    for (int i = 0; i < nodes; ++i) {
        SnmpTarget t;
        t.address = node_address(i);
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
                     QStringLiteral("-On"), QStringLiteral("%1:%2").arg(node_address(i)).arg(port),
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
    std::printf("loadavg_end: %s\n", qPrintable(loadavg()));
    snmpd.terminate();
    snmpd.waitForFinished(10000);
    return 0;
}
