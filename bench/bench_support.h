#pragma once

// Small pieces every benchmark program needs: timing, memory, and the test
// sshd's account (from the environment, else from the file its service writes).

#include <QByteArray>
#include <QFile>
#include <QElapsedTimer>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <sys/resource.h>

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

}  // namespace bench
