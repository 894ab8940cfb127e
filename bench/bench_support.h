#pragma once

// Small pieces every benchmark program needs: timing, memory, and the test
// sshd's account (from the environment, else from the file its service writes).

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QString>

#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <vector>

namespace bench {

inline double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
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
    return {get("KESTRUNE_SSH_HOST"), get("KESTRUNE_SSH_USER"), get("KESTRUNE_SSH_PASSWORD"),
            get("KESTRUNE_SSH_HOST_KEY_PUB"), get("KESTRUNE_SSH_CLIENT_KEY")};
}

}  // namespace bench
