// The sync service under load and under attack, on loopback:
//  - 50 clients for 30 s (KESTRUNE_BENCH_SECONDS), each pushing and pulling
//    1 MiB archives under 5 tokens: requests/s, p50/p99 latency, the CPU of
//    the service and of the clients, the service's peak RSS, and every pulled archive checked (SHA-256) against
//    the ones pushed. The clients go as fast as they are answered; with
//    KESTRUNE_BENCH_RATE=R they offer R requests a second between them
//    instead (each client's rounds evenly spaced, starts spread), which
//    gives the latency at a load the machine can carry; with
//    KESTRUNE_BENCH_CLIENT_NICE=N the client threads run at nice N, as
//    stand-ins for other machines that leave the cores to the service;
//  - hostile: a 3 GB unauthenticated upload, the same over the limit with a
//    valid token, 1,000 idle connections, a client sending a byte a second;
//  - 100 pushes with the service killed (SIGKILL) and restarted in between:
//    afterwards every version and every pull must be a whole pushed archive;
//  - the floor: the same load against tls_floor_server, which only speaks
//    TLS and answers from memory (figures prefixed "floor_"). The CPU each
//    side spends per request shows what share of the machine is left to the
//    service.
// Each figure is printed as "name: value unit".

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace {

QSslCertificate g_ca;
quint16 g_port = 0;

struct Response {
    int status = 0;
    QByteArray body;
    QString error;
};

QByteArray multipart(const QByteArray& content)
{
    return "--bench\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.zip\"\r\n"
           "Content-Type: application/zip\r\n\r\n" +
           content + "\r\n--bench--\r\n";
}

bool open_tls(QSslSocket& socket)
{
    // The service's certificate alone, as a pinned client would trust it.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({g_ca});
    socket.setSslConfiguration(tls);
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), g_port);
    return socket.waitForEncrypted(30000);
}

// The clients' TLS context, shared: it trusts the service's certificate alone.
SSL_CTX* client_context()
{
    static SSL_CTX* const context = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        const QByteArray pem = g_ca.toPem();
        BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
        X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(c), ca);
        X509_free(ca);
        BIO_free(bio);
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        return c;
    }();
    return context;
}

// One request on a connection of its own; the answer read whole. The
// clients stand for other machines: they speak TLS through OpenSSL on a
// blocking socket, with large writes and reads, so that their share of this
// machine's two cores stays small beside the service's (Qt's socket costs
// several times as much CPU for the same exchange).
Response exchange(const QByteArray& method, const QByteArray& path, const QByteArray& token,
                  const QByteArray& body = {}, const QByteArray& extra = {})
{
    Response r;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct Connection {
        int fd;
        SSL* ssl = nullptr;
        ~Connection()
        {
            if (ssl) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            ::close(fd);
        }
    } connection{fd};
    const timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        r.error = QStringLiteral("cannot connect");
        return r;
    }
    SSL* ssl = connection.ssl = SSL_new(client_context());
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        r.error = QStringLiteral("TLS handshake failed");
        return r;
    }
    QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.isEmpty())
        head += "Authorization: Bearer " + token + "\r\n";
    if (method == "POST")
        head += "Content-Type: multipart/form-data; boundary=bench\r\nContent-Length: " + QByteArray::number(body.size()) +
                "\r\n";
    head += extra + "\r\n";
    std::size_t written = 0;
    if (SSL_write_ex(ssl, head.constData(), std::size_t(head.size()), &written) != 1
        || (!body.isEmpty() && SSL_write_ex(ssl, body.constData(), std::size_t(body.size()), &written) != 1)) {
        r.error = QStringLiteral("cannot send");
        return r;
    }
    QByteArray in;
    in.reserve(body.isEmpty() ? 1100 * 1024 : 4096);
    qint64 want = -1;
    qsizetype header_end = -1;
    constexpr qsizetype kPiece = 64 * 1024;
    while (true) {
        const qsizetype size = in.size();
        in.resize(size + kPiece);
        std::size_t got = 0;
        const bool read = SSL_read_ex(ssl, in.data() + size, std::size_t(kPiece), &got) == 1;
        in.resize(size + qsizetype(read ? got : 0));
        if (!read)
            break;
        if (header_end < 0 && (header_end = in.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray lower = in.left(header_end).toLower();
            const qsizetype at = lower.indexOf("content-length:");
            want = at >= 0 ? lower.mid(at + 15, lower.indexOf('\r', at) - at - 15).trimmed().toLongLong() : 0;
        }
        if (header_end >= 0 && in.size() - header_end - 4 >= want)
            break;
    }
    if (header_end < 0) {
        r.error = QStringLiteral("no answer");
        return r;
    }
    r.status = in.mid(9, 3).toInt();
    r.body = std::move(in);
    r.body.remove(0, header_end + 4);  // from the front: no bytes move
    if (r.body.size() != want) {
        r.error = QStringLiteral("answer cut short");
        r.status = 0;
    }
    return r;
}

// OpenSSL's SHA-256 uses the CPU's SHA instructions where Qt's does not: the
// clients share the service's cores, and their hashing is not the service's.
QByteArray sha(QByteArrayView data)
{
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.constData(), std::size_t(data.size()), sum, &length, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(sum), int(length)).toHex();
}

QByteArray random_archive(qsizetype size)
{
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(out.data()), size / 4);
    return out;
}

long proc_value(qint64 pid, const char* file, const char* key)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(strlen(key))).trimmed().split(' ').first().toLong();
    return -1;
}

struct Service {
    QString binary;
    QString data;
    QString cert;
    QString key;
    QStringList extra;
    QProcess process;

    bool start()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        g_port = probe.serverPort();
        probe.close();
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(binary, QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(g_port),
                                          QStringLiteral("--data"), data, QStringLiteral("--cert"), cert,
                                          QStringLiteral("--key"), key} +
                                  extra);
        return process.waitForReadyRead(10000);
    }
    void kill_now()
    {
        ::kill(pid_t(process.processId()), SIGKILL);
        process.waitForFinished(5000);
    }
    void stop()
    {
        process.terminate();
        process.waitForFinished(5000);
    }
    qint64 pid() const { return process.processId(); }
    QByteArray add_token()
    {
        QProcess p;
        p.start(binary, {QStringLiteral("--data"), data, QStringLiteral("--add-token")});
        p.waitForFinished(10000);
        return p.readAllStandardOutput().trimmed();
    }
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

int raw_socket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Streams up to `total` bytes of body after `head` until the service
// answers or closes; returns the status seen (0 if none). `sent_out`: body
// bytes handed to the socket by then (an upper bound of what the service
// can have read: the rest sits in kernel buffers).
int flood(const QByteArray& head, qint64 total, qint64* sent_out, bool chunked = false)
{
    QSslSocket socket;
    if (!open_tls(socket))
        return 0;
    socket.write(head);
    QByteArray zeros(256 * 1024, '\0');
    if (chunked)
        zeros = QByteArray::number(zeros.size(), 16) + "\r\n" + zeros + "\r\n";
    qint64 sent = 0;
    QByteArray in;
    QElapsedTimer clock;
    clock.start();
    while (sent < total && clock.elapsed() < 60000 && socket.state() == QAbstractSocket::ConnectedState) {
        if (socket.bytesToWrite() < 1024 * 1024) {
            socket.write(zeros);
            sent += zeros.size();
        }
        socket.waitForBytesWritten(10);
        if (socket.bytesAvailable() || socket.waitForReadyRead(0))
            in += socket.readAll();
        if (in.contains("\r\n\r\n"))
            break;
    }
    *sent_out = sent - socket.bytesToWrite();
    while (!in.contains("\r\n\r\n") && socket.waitForReadyRead(2000))
        in += socket.readAll();
    return in.startsWith("HTTP/1.1 ") ? in.mid(9, 3).toInt() : 0;
}

// User and system CPU time of a process so far, in seconds.
double cpu_seconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    // The fields after the command name, which may hold spaces: state is the
    // first of them, utime and stime the 12th and 13th.
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// The calling thread's time on a core and waiting for one, in ms, so far.
struct ThreadTimes {
    double on_core = 0;
    double waiting = 0;
};
ThreadTimes thread_times()
{
    QFile f(QStringLiteral("/proc/thread-self/schedstat"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> fields = f.readAll().split(' ');
    if (fields.size() < 2)
        return {};
    return {double(fields[0].toLongLong()) / 1e6, double(fields[1].toLongLong()) / 1e6};
}

// The load: `client_count` threads for `seconds`, each pushing and pulling 1 MiB
// archives (under the tokens in turn) and checking every pull against what
// was pushed. Prints its figures with `prefix`; returns the wrong or partial
// archives seen.
long run_load(const QByteArray& prefix, qint64 server_pid, const QList<QByteArray>& tokens, int seconds, int client_count,
              double rate)
{
    constexpr qsizetype kArchive = 1024 * 1024;
    const int token_count = int(tokens.size());
    std::mutex mutex;
    QHash<QByteArray, QSet<QByteArray>> pushed;  // token + id → SHA-256 of every archive pushed there
    std::vector<double> latencies, push_latencies, pull_latencies;
    // Within each request's time: the client thread's own CPU, and its wait
    // for a core (its answer there, or its next bytes to send, and no core
    // free: the clients share the machine with the server).
    std::vector<double> client_on_core, client_waiting;
    std::atomic<long> wrong{0}, failed{0}, requests{0};
    std::atomic_bool stop{false};
    const QByteArray archive = random_archive(kArchive);
    std::vector<std::thread> clients;
    QElapsedTimer wall;
    wall.start();
    for (int c = 0; c < client_count; ++c) {
        clients.emplace_back([&, c] {
            if (const int nice = qEnvironmentVariableIntValue("KESTRUNE_BENCH_CLIENT_NICE"))
                ::setpriority(PRIO_PROCESS, ::gettid(), nice);
            const QByteArray token = tokens[c % token_count];
            const QByteArray id = "bench" + QByteArray::number(c % 10);
            const QByteArray key = token + id;
            std::vector<double> mine_push, mine_pull, mine_on_core, mine_waiting;
            ThreadTimes before;
            const auto account = [&] {
                const ThreadTimes after = thread_times();
                mine_on_core.push_back(after.on_core - before.on_core);
                mine_waiting.push_back(after.waiting - before.waiting);
            };
            // The form is made once and stamped in place each round: a fresh
            // megabyte per request would cost the clients page faults and
            // copies that no other machine's client spends here.
            QByteArray form = multipart(archive);
            const qsizetype content_at = form.indexOf("\r\n\r\n") + 4;
            // A round is two requests: with an offered rate, this client's
            // rounds start every `period` ms, the clients' starts spread over
            // one period.
            const double period = rate > 0 ? 2.0 * client_count / rate * 1000.0 : 0.0;
            QElapsedTimer paced;
            paced.start();
            if (period > 0)
                QThread::usleep(static_cast<unsigned long>(period * 1000.0 * c / client_count));
            paced.restart();
            for (int round = 0; !stop; ++round) {
                if (period > 0) {
                    const double wait = round * period - double(paced.elapsed());
                    if (wait > 0)
                        QThread::usleep(static_cast<unsigned long>(wait * 1000.0));
                    if (stop)
                        break;
                }
                // Different bytes every push, so a mix-up cannot go unseen.
                const QByteArray stamp = QByteArray::number(c) + ':' + QByteArray::number(round) + ':';
                form.replace(content_at, stamp.size(), stamp);
                const QByteArray digest = sha(QByteArrayView(form).sliced(content_at, kArchive));
                {
                    const std::lock_guard lock(mutex);
                    pushed[key].insert(digest);
                }
                QElapsedTimer t;
                before = thread_times();
                t.start();
                const Response p = exchange("POST", "/api/v1/" + id + "/push", token, form);
                mine_push.push_back(double(t.nsecsElapsed()) / 1e6);
                account();
                ++requests;
                if (p.status != 200)
                    ++failed;
                before = thread_times();
                t.restart();
                const Response g = exchange("GET", "/api/v1/" + id + "/pull", token);
                mine_pull.push_back(double(t.nsecsElapsed()) / 1e6);
                account();
                ++requests;
                if (g.status != 200) {
                    ++failed;
                    continue;
                }
                // Hashed outside the lock: under it, every client would wait
                // for the others' hashing and the load would be the lock's.
                const QByteArray pulled = sha(g.body);
                const std::lock_guard lock(mutex);
                if (!pushed[key].contains(pulled))
                    ++wrong;
            }
            const std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), mine_push.begin(), mine_push.end());
            latencies.insert(latencies.end(), mine_pull.begin(), mine_pull.end());
            push_latencies.insert(push_latencies.end(), mine_push.begin(), mine_push.end());
            pull_latencies.insert(pull_latencies.end(), mine_pull.begin(), mine_pull.end());
            client_on_core.insert(client_on_core.end(), mine_on_core.begin(), mine_on_core.end());
            client_waiting.insert(client_waiting.end(), mine_waiting.begin(), mine_waiting.end());
        });
    }
    // CPU from the second second on, when every client is busy.
    QThread::msleep(1000);
    const double server_cpu_start = cpu_seconds(server_pid), clients_cpu_start = cpu_seconds(::getpid());
    QElapsedTimer measured;
    measured.start();
    while (wall.elapsed() < seconds * 1000)
        QThread::msleep(200);
    const double span = double(measured.elapsed()) / 1000.0;
    const double server_cpu = cpu_seconds(server_pid) - server_cpu_start;
    const double clients_cpu = cpu_seconds(::getpid()) - clients_cpu_start;
    stop = true;
    for (std::thread& t : clients)
        t.join();
    const double elapsed = double(wall.elapsed()) / 1000.0;
    std::printf("%sload_clients: %d clients\n", prefix.constData(), client_count);
    std::printf("%sload_offered_rate: %.0f req/s (0: as fast as answered)\n", prefix.constData(), rate);
    std::printf("%sload_requests_per_second: %.1f req/s\n", prefix.constData(), double(requests) / elapsed);
    std::printf("%sload_latency_p50: %.1f ms\n", prefix.constData(), percentile(latencies, 0.50));
    std::printf("%sload_latency_p90: %.1f ms\n", prefix.constData(), percentile(latencies, 0.90));
    std::printf("%sload_latency_p99: %.1f ms\n", prefix.constData(), percentile(latencies, 0.99));
    std::printf("%sload_push_latency_p50_p99: %.1f %.1f ms\n", prefix.constData(), percentile(push_latencies, 0.50),
                percentile(push_latencies, 0.99));
    std::printf("%sload_pull_latency_p50_p99: %.1f %.1f ms\n", prefix.constData(), percentile(pull_latencies, 0.50),
                percentile(pull_latencies, 0.99));
    std::printf("%sload_client_cpu_within_request_p50_p99: %.1f %.1f ms\n", prefix.constData(),
                percentile(client_on_core, 0.50), percentile(client_on_core, 0.99));
    std::printf("%sload_client_wait_for_core_within_request_p50_p99: %.1f %.1f ms\n", prefix.constData(),
                percentile(client_waiting, 0.50), percentile(client_waiting, 0.99));
    std::printf("%sload_failed_requests: %ld requests\n", prefix.constData(), failed.load());
    std::printf("%sload_wrong_or_partial_archives: %ld archives\n", prefix.constData(), wrong.load());
    std::printf("%sload_cpu_server: %.2f cores\n", prefix.constData(), server_cpu / span);
    std::printf("%sload_cpu_clients: %.2f cores\n", prefix.constData(), clients_cpu / span);
    std::printf("%sload_cpu_per_request_server_clients: %.1f %.1f ms\n", prefix.constData(),
                1000.0 * server_cpu / (double(requests) / elapsed * span),
                1000.0 * clients_cpu / (double(requests) / elapsed * span));
    std::printf("%sservice_peak_rss: %.1f MB\n", prefix.constData(),
                double(proc_value(server_pid, "status", "VmHWM:")) / 1024.0);
    std::fflush(stdout);
    return wrong;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = qEnvironmentVariableIntValue("KESTRUNE_BENCH_SECONDS") > 0
                            ? qEnvironmentVariableIntValue("KESTRUNE_BENCH_SECONDS")
                            : 30;
    const int kClients = qEnvironmentVariableIntValue("KESTRUNE_BENCH_CLIENTS") > 0
                             ? qEnvironmentVariableIntValue("KESTRUNE_BENCH_CLIENTS")
                             : 50;
    // Requests a second offered by all clients together; 0: no pause.
    const double rate = qEnvironmentVariableIntValue("KESTRUNE_BENCH_RATE");
    constexpr int kTokens = 5;
    constexpr qsizetype kArchive = 1024 * 1024;

    QTemporaryDir dir;
    Service service;
    service.binary = qEnvironmentVariable("KESTRUNE_SYNC_SERVICE_BIN", QStringLiteral(KESTRUNE_SYNC_SERVICE_BIN));
    service.data = dir.filePath(QStringLiteral("data"));
    service.cert = dir.filePath(QStringLiteral("cert.pem"));
    service.key = dir.filePath(QStringLiteral("key.pem"));
    service.extra = {QStringLiteral("--max-upload"), QString::number(4 * 1024 * 1024)};
    if (QProcess::execute(QStringLiteral("openssl"),
                          {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                           QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                           QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                           QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"),
                           service.key, QStringLiteral("-out"), service.cert}) != 0) {
        std::fprintf(stderr, "bench: openssl could not make a certificate\n");
        return 1;
    }
    {
        QFile f(service.cert);
        f.open(QIODevice::ReadOnly);
        g_ca = QSslCertificate(f.readAll(), QSsl::Pem);
    }
    QList<QByteArray> tokens;
    for (int i = 0; i < kTokens; ++i)
        tokens << service.add_token();
    if (!service.start()) {
        std::fprintf(stderr, "bench: %s did not start\n", qPrintable(service.binary));
        return 1;
    }

    // --- load ---------------------------------------------------------------
    const long wrong = run_load("", service.pid(), tokens, seconds, kClients, rate);

    // --- hostile ------------------------------------------------------------
    const long rss_before = proc_value(service.pid(), "status", "VmRSS:");
    const QByteArray upload_head = "POST /api/v1/hostile/push HTTP/1.1\r\nHost: x\r\n"
                                   "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 3000000000\r\n";
    qint64 flooded = 0;
    const int unauthenticated = flood(upload_head + "\r\n", 3000000000LL, &flooded);
    const long rss_401 = proc_value(service.pid(), "status", "VmRSS:");
    std::printf("hostile_unauthenticated_3gb_status: %d status\n", unauthenticated);
    std::printf("hostile_unauthenticated_3gb_sent_before_answer: %.1f KiB\n", double(flooded) / 1024.0);
    std::printf("hostile_unauthenticated_3gb_rss_growth: %.1f MB\n", double(rss_401 - rss_before) / 1024.0);
    const int over_limit =
        flood("POST /api/v1/hostile/push HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + tokens[0] +
                  "\r\nContent-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n",
              3000000000LL, &flooded, true);
    std::printf("hostile_over_limit_chunked_status: %d status\n", over_limit);
    std::printf("hostile_over_limit_chunked_sent_before_answer: %.1f MiB\n", double(flooded) / 1048576.0);
    std::printf("hostile_rss_growth: %.1f MB\n",
                double(proc_value(service.pid(), "status", "VmRSS:") - rss_before) / 1024.0);

    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i)
        if (const int fd = raw_socket(); fd >= 0)
            idle.push_back(fd);
    QThread::msleep(500);
    QElapsedTimer t;
    t.start();
    const Response behind_idle = exchange("GET", "/api/v1/bench0/info", tokens[0]);
    std::printf("hostile_idle_connections: %zu connections\n", idle.size());
    std::printf("hostile_request_behind_idle_status: %d status\n", behind_idle.status);
    std::printf("hostile_request_behind_idle_latency: %.1f ms\n", double(t.nsecsElapsed()) / 1e6);
    for (int fd : idle)
        ::close(fd);

    std::atomic_bool slow_done{false};
    std::thread slow([&] {
        QSslSocket socket;
        if (!open_tls(socket))
            return;
        const QByteArray head = "GET /api/v1/bench0/info HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + tokens[0] + "\r\n\r\n";
        for (int i = 0; i < 8 && socket.state() == QAbstractSocket::ConnectedState; ++i) {
            socket.write(head.mid(i, 1));
            socket.waitForBytesWritten(1000);
            QThread::msleep(1000);
        }
        slow_done = true;
    });
    std::vector<double> beside_slow;
    while (!slow_done) {
        QElapsedTimer r;
        r.start();
        const Response a = exchange("GET", "/api/v1/bench0/pull", tokens[0]);
        if (a.status == 200)
            beside_slow.push_back(double(r.nsecsElapsed()) / 1e6);
    }
    slow.join();
    std::printf("hostile_requests_beside_byte_a_second_client: %zu requests\n", beside_slow.size());
    std::printf("hostile_latency_beside_byte_a_second_client_max: %.1f ms\n",
                beside_slow.empty() ? -1.0 : *std::max_element(beside_slow.begin(), beside_slow.end()));
    service.stop();
    std::fflush(stdout);

    // --- SIGKILL during 100 pushes -----------------------------------------
    QDir(service.data).removeRecursively();
    const QByteArray token = service.add_token();
    service.extra = {QStringLiteral("--max-upload"), QString::number(4 * 1024 * 1024), QStringLiteral("--keep-versions"),
                     QStringLiteral("200")};
    QSet<QByteArray> sent;
    int kills = 0, stored = 0;
    service.start();
    for (int i = 0; i < 100; ++i) {
        QByteArray content = random_archive(kArchive);
        sent.insert(sha(content));
        std::atomic_bool done{false};
        Response result;
        std::thread pusher([&] {
            result = exchange("POST", "/api/v1/killed/push", token, multipart(content));
            done = true;
        });
        // Every tenth push the service dies at some point of it.
        if (i % 10 == 5) {
            QThread::usleep(QRandomGenerator::global()->bounded(2000, 40000));
            service.kill_now();
            ++kills;
        }
        pusher.join();
        if (result.status == 200)
            ++stored;
        if (service.process.state() == QProcess::NotRunning)
            service.start();
    }
    long partial = 0, checked = 0;
    const Response list = exchange("GET", "/api/v1/killed/versions", token);
    const QJsonArray versions = QJsonDocument::fromJson(list.body).array();
    for (const QJsonValue& v : versions) {
        const Response r = exchange("GET", "/api/v1/killed/pull?version=" + v[QStringLiteral("version")].toString().toLatin1(), token);
        ++checked;
        if (r.status != 200 || !sent.contains(sha(r.body)) || sha(r.body) != v[QStringLiteral("sha256")].toString().toLatin1())
            ++partial;
    }
    const Response newest = exchange("GET", "/api/v1/killed/pull", token);
    if (newest.status != 200 || !sent.contains(sha(newest.body)))
        ++partial;
    std::printf("kill_pushes: 100 pushes\n");
    std::printf("kill_kills: %d kills\n", kills);
    std::printf("kill_versions_stored: %lld versions\n", qlonglong(versions.size()));
    std::printf("kill_pushes_answered_ok: %d pushes\n", stored);
    std::printf("kill_versions_checked: %ld versions\n", checked);
    std::printf("kill_partial_or_wrong_archives: %ld archives\n", partial);
    service.stop();
    std::fflush(stdout);

    // --- the floor ------------------------------------------------------------
    // The same load against a server that only speaks TLS and keeps archives
    // in memory: what the machine allows under these clients.
    Service floor;
    floor.binary = qEnvironmentVariable("KESTRUNE_TLS_FLOOR_SERVER_BIN", QStringLiteral(KESTRUNE_TLS_FLOOR_SERVER_BIN));
    floor.data = service.data;
    floor.cert = service.cert;
    floor.key = service.key;
    if (floor.start()) {
        run_load("floor_", floor.pid(), tokens, seconds, kClients, rate);
        floor.stop();
    } else {
        std::fprintf(stderr, "bench: %s did not start\n", qPrintable(floor.binary));
    }
    return (wrong == 0 && partial == 0) ? 0 : 2;
}
