#pragma once

// Small pieces every benchmark program needs: timing, memory, and the test
// sshd's account (from the environment, else from the file its service writes).

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace bench {

inline double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// User + system CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN (waited-for
// children only).
inline double cpu_seconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A reference tool (fping, ...) run to its end with its output discarded:
// its wall and CPU seconds. Nothing (wall < 0) when it is not installed.
struct ToolRun {
    double wall = -1;
    double cpu = 0;
};
inline ToolRun run_reference_tool(const QString& name, const QStringList& args)
{
    const QString program = QStandardPaths::findExecutable(name);
    if (program.isEmpty()) {
        std::fprintf(stderr, "bench: %s not found, reference skipped\n", qPrintable(name));
        return {};
    }
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    QElapsedTimer clock;
    clock.start();
    process.start(program, args);
    process.waitForFinished(-1);
    return {clock.elapsed() / 1000.0, cpu_seconds(RUSAGE_CHILDREN) - cpu_before};
}

// How long the calling thread has waited for a CPU while runnable (Linux
// schedstat; 0 where the kernel does not keep it).
inline double thread_runqueue_wait_ms()
{
    QFile stat(QStringLiteral("/proc/thread-self/schedstat"));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = stat.readAll().split(' ');
    return fields.size() >= 2 ? fields[1].toDouble() / 1e6 : 0;
}

// The upper median.
inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline long peak_rss_kb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Server {
    QString host, user, password, host_key_pub, client_key;
    // The same server on more addresses, for runs that stand for many hosts
    // (empty when the service predates them).
    QStringList bulk_hosts;

    QStringList all_hosts() const { return QStringList{host} + bulk_hosts; }
};

// `env_file`: the sshd.env the test service writes.
inline Server load_server(const QString& env_file)
{
    QMap<QString, QString> values;
    QFile env(env_file);
    if (env.open(QIODevice::ReadOnly)) {
        for (const QByteArray& raw : env.readAll().split('\n')) {
            const qsizetype eq = raw.indexOf('=');
            if (eq > 0)
                values[QString::fromUtf8(raw.left(eq))] = QString::fromUtf8(raw.mid(eq + 1)).remove(QLatin1Char('\''));
        }
    }
    auto get = [&](const char* key) {
        const QString v = qEnvironmentVariable(key);
        return v.isEmpty() ? values.value(QString::fromLatin1(key)) : v;
    };
    return {get("KESTRUNE_SSH_HOST"),
            get("KESTRUNE_SSH_USER"),
            get("KESTRUNE_SSH_PASSWORD"),
            get("KESTRUNE_SSH_HOST_KEY_PUB"),
            get("KESTRUNE_SSH_CLIENT_KEY"),
            get("KESTRUNE_SSH_BULK_HOSTS").split(QLatin1Char(','), Qt::SkipEmptyParts)};
}

// CPU seconds (user + system) of each thread of this process, by thread id.
inline QMap<int, double> thread_cpu_seconds()
{
    QMap<int, double> by_tid;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12)
            by_tid[tid.toInt()] = (fields[11].toDouble() + fields[12].toDouble()) / tick;
    }
    return by_tid;
}

inline QString loadavg()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll().trimmed()) : QString();
}

inline bool run_tool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// As root: a network namespace of the process's own (call it before any
// thread starts), with loopback up and `veth_pairs` veth pairs up (benchNa /
// benchNb) for interfaces nothing else touches. False (and nothing changed)
// otherwise.
inline bool enter_private_network(int veth_pairs)
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0)
        return false;
    if (!run_tool(QStringLiteral("ip"), QStringLiteral("link set lo up").split(' ')))
        return false;
    QString batch;
    for (int i = 0; i < veth_pairs; ++i)
        batch += QStringLiteral("link add bench%1a type veth peer name bench%1b\nlink set bench%1a up\nlink set bench%1b up\n")
                     .arg(i);
    if (batch.isEmpty())
        return true;
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("-batch"), QStringLiteral("-")});
    ip.write(batch.toLatin1());
    ip.closeWriteChannel();
    return ip.waitForFinished(30000) && ip.exitCode() == 0;
}

inline int free_udp_port()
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

// The i-th of up to 62,500 agents on loopback: 127.20.0.1, ... 127.20.0.250,
// 127.20.1.1, ...
inline QString loopback_agent_address(int i)
{
    return QStringLiteral("127.20.%1.%2").arg(i / 250).arg(i % 250 + 1);
}

// One snmpd bound to 0.0.0.0 that answers on every loopback address from the
// address it was asked on, so it stands for as many agents: udp/161 in a
// private namespace, else a free port. Its configuration, state and log stay
// in a temporary folder; a community of its own.
class LoopbackSnmpd {
public:
    explicit LoopbackSnmpd(bool private_net)
        : port_(private_net ? 161 : free_udp_port()), community_(QStringLiteral("bench-%1").arg(::getpid()))
    {
    }
    ~LoopbackSnmpd()
    {
        process_.terminate();
        process_.waitForFinished(10000);
    }

    bool start()
    {
        QFile conf(dir_.filePath(QStringLiteral("snmpd.conf")));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        conf.write(QStringLiteral("agentAddress udp:0.0.0.0:%1\nrocommunity %2 default\n"
                                  "dontLogTCPWrappersConnects yes\nsysLocation bench\n")
                       .arg(port_)
                       .arg(community_)
                       .toUtf8());
        conf.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("MIBS"), QString());
        env.insert(QStringLiteral("SNMP_PERSISTENT_DIR"), dir_.path());
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("snmpd"),
                       {QStringLiteral("-f"), QStringLiteral("-C"), QStringLiteral("-c"), conf.fileName(),
                        QStringLiteral("-Lf"), dir_.filePath(QStringLiteral("snmpd.log")), QStringLiteral("-r")});
        return process_.waitForStarted(10000);
    }

    int port() const { return port_; }
    QString community() const { return community_; }

private:
    QTemporaryDir dir_;
    int port_;
    QString community_;
    QProcess process_;
};

}  // namespace bench
