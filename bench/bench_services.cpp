// Whether the service checker keeps thousands of checks on time for little
// CPU: 2,000 TCP checks and 200 HTTPS checks (chain verified against a CA
// made for the run), every 10 s, against servers on loopback addresses
// (127.0.8.1... for TCP, 127.0.20.1... for HTTPS) run by a child process of
// this program on plain threads and blocking sockets, so their work is not
// counted as ours and they never hold a check up. A timer on the main
// thread every 10 ms measures how late the GUI thread gets to it; its own
// CPU is measured alone first.
//
// Prints: results and failures; per check the time between two results
// (95th percentile and maximum, against 1.1 × the interval); this process's
// CPU as a share of one core and per round of checks, with the threads that
// spent it; the main thread's lateness (99th percentile and maximum). Then
// the plugins of monitoring-plugins-basic, check_tcp and check_http, started
// once per check over the same targets for one round (16 at a time, as a
// scheduler would run them): their wall time and CPU, and our CPU per round
// against theirs. /proc/loadavg before and after: the machine is shared.
//
// Usage: bench_services [seconds=120] [tcp=2000] [https=200] [interval=10]
//        [plugins=1]
// A short run for development: bench_services 30 200 20

#include "checks/service_checker.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void print(const char* name, double value, const char* unit)
{
    std::printf("%s: %.3f %s\n", name, value, unit);
    std::fflush(stdout);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

QString tcp_address(int i)
{
    return QStringLiteral("127.0.%1.%2").arg(8 + i / 250).arg(1 + i % 250);
}

QString https_address(int i)
{
    return QStringLiteral("127.0.%1.%2").arg(20 + i / 250).arg(1 + i % 250);
}

bool openssl(const QString& dir, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    const bool ok = p.waitForFinished(60000) && p.exitCode() == 0;
    if (!ok)
        std::fprintf(stderr, "openssl %s: %s\n", qPrintable(args.join(' ')), p.readAll().constData());
    return ok;
}

// A CA and a server certificate for every HTTPS address.
bool make_certificates(const QString& dir, int https)
{
    QStringList names{QStringLiteral("DNS:bench")};
    for (int i = 0; i < https; ++i)
        names << QStringLiteral("IP:") + https_address(i);
    QFile ext(dir + QStringLiteral("/leaf.ext"));
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("basicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\nsubjectAltName = " +
              names.join(',').toLatin1() + "\n");
    ext.close();
    return openssl(dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                         "ca.key", "-out", "ca.pem", "-days", "30", "-subj", "/CN=Bench CA", "-addext",
                         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}) &&
           openssl(dir, {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                         "leaf.key", "-out", "leaf.csr", "-subj", "/CN=bench"}) &&
           openssl(dir, {"x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                         "-days", "30", "-extfile", "leaf.ext", "-out", "leaf.pem"});
}

// A listening socket on every IPv4 address; its port in `port`.
int listen_any(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    port = ntohs(a.sin_port);
    return fd;
}

// The child: plain threads on blocking sockets, so that the servers never
// hold the checks up however busy the machine is. TCP: each connection is
// closed as soon as it is taken (the kernel has answered the check already).
// HTTPS: a thread per connection, the handshake made with one shared
// OpenSSL context, each request answered with 200 on a connection kept open.
// Prints the two ports.
int serve(const QString& dir)
{
    // A check that hung up early must not end the server with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int tcp_port = 0;
    int https_port = 0;
    const int tcp = listen_any(tcp_port);
    const int https = listen_any(https_port);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (tcp < 0 || https < 0 || !ctx ||
        SSL_CTX_use_certificate_chain_file(ctx, QFile::encodeName(dir + QStringLiteral("/leaf.pem")).constData()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, QFile::encodeName(dir + QStringLiteral("/leaf.key")).constData(),
                                    SSL_FILETYPE_PEM) != 1)
        return 1;
    std::vector<std::thread> threads;
    threads.emplace_back([tcp] {
        for (;;) {
            const int c = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                ::close(c);
        }
    });
    // HTTPS: a thread per connection, which answers requests on it until the
    // client closes it or leaves it idle for 30 s (keep-alive, as a web
    // server does), and closes after a request that asks for it.
    threads.emplace_back([https, ctx] {
        for (;;) {
            const int c = ::accept4(https, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::thread([c, ctx] {
                timeval limit{30, 0};
                ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                SSL* ssl = SSL_new(ctx);
                SSL_set_fd(ssl, c);
                if (SSL_accept(ssl) == 1) {
                    std::string pending;
                    char buffer[4096];
                    for (;;) {
                        int n = 1;
                        while (pending.find("\r\n\r\n") == std::string::npos &&
                               (n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
                            pending.append(buffer, size_t(n));
                        if (n <= 0)
                            break;
                        const size_t end = pending.find("\r\n\r\n") + 4;
                        std::string head = pending.substr(0, end);
                        pending.erase(0, end);
                        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
                        const bool close = head.find("connection: close") != std::string::npos;
                        static const char keep[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
                        static const char last[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";
                        if (close) {
                            SSL_write(ssl, last, int(sizeof last - 1));
                            SSL_shutdown(ssl);
                            break;
                        }
                        if (SSL_write(ssl, keep, int(sizeof keep - 1)) <= 0)
                            break;
                    }
                }
                SSL_free(ssl);
                ::close(c);
            }).detach();
        }
    });
    std::printf("%d %d\n", tcp_port, https_port);
    std::fflush(stdout);
    for (std::thread& t : threads)
        t.join();
    return 0;
}

// CPU seconds of this process's threads by name.
std::vector<std::pair<QString, double>> thread_cpu()
{
    const double tick = double(sysconf(_SC_CLK_TCK));
    QHash<QString, double> by_name;
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
        const QString name = QString::fromUtf8(text.mid(open + 1, close - open - 1));
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() > 12)
            by_name[name] += (fields[11].toDouble() + fields[12].toDouble()) / tick;
    }
    std::vector<std::pair<QString, double>> out(by_name.keyValueBegin(), by_name.keyValueEnd());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

struct PluginRun {
    double wall = 0;
    double cpu = 0;
    int failed = 0;
    QString first_failure;  // what the first failing plugin said
};

// Each command once, `parallel` at a time.
PluginRun run_plugins(const std::vector<QStringList>& commands, int parallel)
{
    PluginRun run;
    const double cpu_before = bench::cpu_seconds(RUSAGE_CHILDREN);
    QElapsedTimer clock;
    clock.start();
    std::deque<QStringList> todo(commands.begin(), commands.end());
    std::vector<std::unique_ptr<QProcess>> running;
    while (!todo.empty() || !running.empty()) {
        while (!todo.empty() && int(running.size()) < parallel) {
            auto p = std::make_unique<QProcess>();
            p->setProcessChannelMode(QProcess::MergedChannels);
            QStringList args = todo.front();
            todo.pop_front();
            const QString program = args.takeFirst();
            p->start(program, args);
            running.push_back(std::move(p));
        }
        running.front()->waitForFinished(-1);
        for (auto it = running.begin(); it != running.end();) {
            if ((*it)->state() == QProcess::NotRunning) {
                if ((*it)->exitStatus() != QProcess::NormalExit || (*it)->exitCode() != 0) {
                    if (run.failed++ == 0)
                        run.first_failure = QString::fromLocal8Bit((*it)->readAll()).trimmed() +
                                            QStringLiteral(" (exit %1)").arg((*it)->exitCode());
                }
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }
    run.wall = clock.elapsed() / 1000.0;
    run.cpu = bench::cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("--serve"))
        return serve(args.value(1));

    const int seconds = args.value(0, QStringLiteral("120")).toInt();
    const int n_tcp = args.value(1, QStringLiteral("2000")).toInt();
    const int n_https = args.value(2, QStringLiteral("200")).toInt();
    const int interval = args.value(3, QStringLiteral("10")).toInt();
    const bool plugins = args.value(4, QStringLiteral("1")) != QLatin1String("0");
    std::printf("loadavg before: %s\n", qPrintable(bench::loadavg()));
    std::printf("checks: %d TCP, %d HTTPS, every %d s, for %d s\n", n_tcp, n_https, interval, seconds);

    QTemporaryDir dir;
    if (!make_certificates(dir.path(), n_https))
        return 1;
    QProcess server;
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), dir.path()});
    server.waitForReadyRead(30000);
    const QList<QByteArray> ports = server.readLine().trimmed().split(' ');
    if (ports.size() != 2) {
        std::fprintf(stderr, "bench: the servers did not start\n");
        return 1;
    }
    const int tcp_port = ports[0].toInt();
    const int https_port = ports[1].toInt();

    ServiceChecker checker;
    checker.set_extra_ca_certificates(QSslCertificate::fromPath(dir.filePath(QStringLiteral("ca.pem"))));
    std::vector<ServiceChecker::NewCheck> checks;
    for (int i = 0; i < n_tcp; ++i) {
        ServiceCheck c;
        c.port = tcp_port;
        checks.push_back({quint64(i), tcp_address(i), c, interval});
    }
    for (int i = 0; i < n_https; ++i) {
        ServiceCheck c;
        c.kind = CheckKind::Http;
        c.url = QStringLiteral("https://%1:%2/").arg(https_address(i)).arg(https_port);
        checks.push_back({quint64(n_tcp + i), https_address(i), c, interval});
    }

    QElapsedTimer clock;
    QHash<quint64, qint64> last_ms;
    std::vector<double> gaps;
    int results = 0;
    QHash<QString, int> failures;
    QObject::connect(&checker, &ServiceChecker::result, &app, [&](const CheckResult& r) {
        const qint64 now = clock.elapsed();
        ++results;
        if (r.outcome != CheckOutcome::Kind::Ok)
            ++failures[(r.node_id < quint64(n_tcp) ? QStringLiteral("TCP: ") : QStringLiteral("HTTPS: ")) + r.detail];
        const auto it = last_ms.find(r.check_id);
        if (it != last_ms.end())
            gaps.push_back(double(now - *it) / 1000.0);
        last_ms.insert(r.check_id, now);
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

    // The measuring timer alone first (the checker's roots load meanwhile),
    // so its own share can be told from the checks'.
    since_tick.start();
    tick.start(10);
    QTimer::singleShot(3000, &app, &QCoreApplication::quit);
    app.exec();
    const double idle_before = bench::cpu_seconds(RUSAGE_SELF);
    QElapsedTimer idle_clock;
    idle_clock.start();
    QTimer::singleShot(5000, &app, &QCoreApplication::quit);
    app.exec();
    const double idle_share = (bench::cpu_seconds(RUSAGE_SELF) - idle_before) / (idle_clock.elapsed() / 1000.0);
    lateness.clear();

    const double cpu_before = bench::cpu_seconds(RUSAGE_SELF);
    clock.start();
    checker.add_checks(checks);
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    tick.stop();
    const double cpu = bench::cpu_seconds(RUSAGE_SELF) - cpu_before;
    const double wall = clock.elapsed() / 1000.0;
    const double rounds = wall / interval;

    print("results", results, "");
    int failed = 0;
    for (auto it = failures.cbegin(); it != failures.cend(); ++it) {
        failed += it.value();
        std::printf("  failed: %d × %s\n", it.value(), qPrintable(it.key()));
    }
    print("results failed", failed, "");
    print("interval between results p95", percentile(gaps, 0.95), "s");
    print("interval between results max", gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end()), "s");
    print("interval goal (1.1 x interval)", 1.1 * interval, "s");
    print("cpu of one core", 100.0 * cpu / wall, "%");
    print("cpu of one core, the 10 ms timer alone", 100.0 * idle_share, "%");
    print("cpu per round", cpu / rounds * 1000.0, "ms");
    for (const auto& [name, seconds_used] : thread_cpu())
        if (seconds_used > 0.005)
            std::printf("  thread %s: %.3f s\n", qPrintable(name), seconds_used);
    print("gui lateness p99", percentile(lateness, 0.99), "ms");
    print("gui lateness max", lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end()), "ms");
    std::printf("loadavg after run: %s\n", qPrintable(bench::loadavg()));

    // Our checks stop before the plugins run over the same servers.
    checker.clear();
    if (plugins) {
        const QString dir_plugins = QStringLiteral("/usr/lib/nagios/plugins/");
        if (!QFile::exists(dir_plugins + QStringLiteral("check_tcp"))) {
            std::fprintf(stderr, "bench: monitoring-plugins-basic not installed, reference skipped\n");
        } else {
            std::vector<QStringList> commands;
            for (int i = 0; i < n_tcp; ++i)
                commands.push_back({dir_plugins + QStringLiteral("check_tcp"), QStringLiteral("-H"), tcp_address(i),
                                    QStringLiteral("-p"), QString::number(tcp_port), QStringLiteral("-t"),
                                    QStringLiteral("3")});
            for (int i = 0; i < n_https; ++i)
                commands.push_back({dir_plugins + QStringLiteral("check_http"), QStringLiteral("-I"), https_address(i),
                                    QStringLiteral("-p"), QString::number(https_port), QStringLiteral("-S"),
                                    QStringLiteral("-u"), QStringLiteral("/"), QStringLiteral("-t"), QStringLiteral("3")});
            const PluginRun ref = run_plugins(commands, 16);
            print("plugins round wall", ref.wall, "s");
            print("plugins round cpu", ref.cpu * 1000.0, "ms");
            print("plugins failed", ref.failed, "");
            if (ref.failed > 0)
                std::printf("  first: %s\n", qPrintable(ref.first_failure));
            print("our cpu per round / plugins' (goal <= 0.1)", (cpu / rounds) / std::max(ref.cpu, 1e-9), "");
        }
    }
    server.kill();
    server.waitForFinished(5000);
    std::printf("loadavg after: %s\n", qPrintable(bench::loadavg()));
    return 0;
}
