/*
 * Integration tests that start the built sync service as a child process and check its HTTPS API
 * from the outside. Ordinary requests go through send(), which uses QNetworkAccessManager.
 * Hand-written HTTP/1.1 goes through RawExchange on a QSslSocket. Connection-level behaviour is
 * driven by raw sockets with OpenSSL, through connect_from, PlainTls, Flood and Pipeliner.
 * initTestCase creates the shared token, starts the shared service with small limits (kLimit,
 * kKeep, kQuota, kConnections) and installs the service certificate as a trusted CA in Qt's
 * default TLS configuration, which every later QSslSocket relies on. Tests that need other limits,
 * a damaged data folder or a restart start their own process on their own data folder and
 * terminate it at the end.
 */
#include "support/test_main.h"
#include "sync/universal_sync_client.h"
#include "sync_fixture.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QDirIterator>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QSslSocket>
#include <QTimer>
#include <memory>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <thread>

using namespace sync_test;

namespace {

// Status and body of one reply as send() returns them; status stays 0 when no reply finished,
// because the status attribute is then unset and converts to 0.
struct Answer {
    int status = 0;
    QByteArray body;
};

// One request written by hand on a TLS connection of its own.
struct RawExchange {
    // Created after initTestCase, so it takes the default TLS configuration that trusts the
    // service certificate.
    QSslSocket socket;
    // Everything read so far; it is never cleared, so the status is always parsed from the first
    // reply on this connection.
    QByteArray received;
    // Bytes of `piece` handed to the socket, which is not necessarily what the service has read.
    qint64 body_sent = 0;

    // Uses only the host and port of `base`; a path or scheme in it is ignored. Returns false when
    // the handshake has not finished within `wait_ms`.
    bool open(const QString& base, int wait_ms = 10000)
    {
        const QUrl u(base);
        socket.connectToHostEncrypted(u.host(), quint16(u.port()));
        return socket.waitForEncrypted(wait_ms);
    }

    // Writes `head`, then keeps sending `piece` (if any) until an answer
    // arrives, up to `most` body bytes. The status of the answer, 0 if none.
    int exchange(const QByteArray& head, const QByteArray& piece = {}, qint64 most = 0)
    {
        // The head is written once; when `piece` is empty the head must carry the whole request,
        // body included.
        socket.write(head);
        QElapsedTimer clock;
        clock.start();
        // A 15-second cap; with nothing received the loop ends here and the caller gets 0.
        while (clock.elapsed() < 15000) {
            // Writes the next piece only while fewer than 256 KiB are still queued. When the
            // service stops reading, the queue therefore stops growing, and `body_sent` stays near
            // what actually left.
            if (!piece.isEmpty() && body_sent < most && socket.bytesToWrite() < 256 * 1024) {
                socket.write(piece);
                body_sent += piece.size();
            }
            // While streaming a body the wait is 1 ms, so writing goes on almost continuously.
            // With nothing to stream it waits 100 ms per round.
            socket.waitForReadyRead(piece.isEmpty() ? 100 : 1);
            received += socket.readAll();
            // Stops at the first blank line, so an interim "100 Continue" also ends the exchange;
            // the quota test relies on this to hold uploads open without sending their bodies.
            if (received.contains("\r\n\r\n") || socket.state() != QAbstractSocket::ConnectedState)
                break;
        }
        // For "HTTP/1.1 413 Payload Too Large" the second field is "413". With nothing received,
        // the split yields a single empty field and the result is 0.
        const QList<QByteArray> first = received.left(received.indexOf("\r\n")).split(' ');
        return first.size() >= 2 ? first[1].toInt() : 0;
    }
};

// A plain blocking TCP connection to 127.0.0.1:port from `source`, or -1;
// connecting and every send or receive give up after a second. A small
// `receive_buffer` makes the service find it full soon when nothing is read.
int connect_from(const char* source, quint16 port, int receive_buffer = 0)
{
    // No error check on the socket call: a failed socket makes bind fail below, and the function
    // then returns -1.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the TCP window offered to the peer is fixed when the connection
    // is set up.
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Turns every blocking send or receive on this fd, including OpenSSL reads and writes over it,
    // into a failure after one second instead of a hang. Pipeliner stops writing on exactly such a
    // failure.
    const timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Binding to a chosen 127.x.y.z address makes the service see that address as the peer.
    // sin_port stays 0, so the kernel picks the local port.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TLS client over OpenSSL that checks nothing about the service.
struct PlainTls {
    // Created before the constructor body runs, so the verify mode set there applies to every SSL
    // made from this context afterwards.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    // No verification, so the handshake completes without loading the service certificate.
    PlainTls() { SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr); }
    ~PlainTls() { SSL_CTX_free(context); }
};

// Connections opened from a thread of their own as fast as they get in
// (from the `sources` in turn, optionally through the TLS handshake) and
// then left alone; the newest few hundred stay open on this side.
class Flood {
public:
    // thread_ is declared last and members are initialised in declaration order, so port_,
    // handshake_, sources_ and stop_ already hold their values when run() starts reading them.
    Flood(quint16 port, bool handshake, QList<QByteArray> sources)
        : port_(port), handshake_(handshake), sources_(std::move(sources)), thread_([this] { run(); })
    {
    }
    // Setting stop_ ends run's loop after its current connect or handshake, which is bounded by
    // the one-second socket timeouts; join then waits for run to close what it still holds.
    ~Flood()
    {
        stop_ = true;
        thread_.join();
    }
    // Successful TCP connects so far, whether or not a handshake followed; the test thread polls
    // it.
    std::atomic_int connected{0};

private:
    // Each connection is opened and then never written to nor read from on the application level,
    // so the service only ever sees connections without a request.
    void run()
    {
        PlainTls tls;
        // Oldest first; the SSL pointer is null when no handshake was made.
        std::deque<std::pair<int, SSL*>> open;
        for (int i = 0; !stop_; ++i) {
            // Cycles through the sources: with 200 of them, connection 0 comes from the first
            // address, connection 199 from the last, and connection 200 from the first again. A
            // failed connect is skipped and the loop tries again at once.
            const int fd = connect_from(sources_[i % sources_.size()].constData(), port_);
            if (fd < 0)
                continue;
            ++connected;
            SSL* ssl = nullptr;
            // The handshake result is ignored, and the connection is kept whether it completed,
            // failed or timed out.
            if (handshake_) {
                ssl = SSL_new(tls.context);
                SSL_set_fd(ssl, fd);
                SSL_connect(ssl);
            } else {
                ::usleep(2000);
            }
            open.emplace_back(fd, ssl);
            // Caps what stays open here at 400, closing the oldest first. SSL_free on a null
            // pointer does nothing, so connections without a handshake go through the same path.
            while (open.size() > 400) {
                SSL_free(open.front().second);
                ::close(open.front().first);
                open.pop_front();
            }
        }
        // On stop, everything still held is freed and closed on this thread.
        for (const auto& [fd, ssl] : open) {
            SSL_free(ssl);
            ::close(fd);
        }
    }

    quint16 port_;
    bool handshake_;
    QList<QByteArray> sources_;
    std::atomic_bool stop_{false};
    std::thread thread_;
};

// A client that sends `request` `count` times in a row on one connection
// and never reads an answer; it holds the connection until destroyed.
class Pipeliner {
public:
    // `request` is copied into the lambda, so the caller's array may go away at once.
    Pipeliner(quint16 port, const QByteArray& request, int count)
        : thread_([this, port, request, count] { run(port, request, count); })
    {
    }
    // Setting stop_ ends the writing, waiting and holding loops in run(), and joining closes the
    // connection.
    ~Pipeliner()
    {
        stop_ = true;
        thread_.join();
    }
    // Its requests are sent as far as the service takes them, and an
    // answer has begun to arrive (or the connection is gone).
    std::atomic_bool ready{false};

    // The service has closed the connection.
    bool closed() const
    {
        pollfd p{fd_, POLLRDHUP, 0};
        return fd_ < 0 || (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
    }

private:
    // Runs on its own thread. It writes requests until the service stops taking them, waits for
    // the first bytes of an answer, and then holds the connection without reading anything.
    void run(quint16 port, const QByteArray& request, int count)
    {
        PlainTls tls;
        // A small receive buffer: full after a few answers.
        const int fd = connect_from("127.0.0.1", port, 4096);
        // The SSL object is made even when the connect failed, so the single cleanup at the end
        // frees it in every case.
        SSL* ssl = SSL_new(tls.context);
        SSL_set_fd(ssl, fd);
        if (fd >= 0 && SSL_connect(ssl) == 1) {
            // Published only after the handshake, so closed() treats a connection that never got
            // this far as closed.
            fd_ = fd;
            // Groups requests into writes of at most 16 KiB. For a 60-byte request and a count of
            // 200000 that is min(200000, 273) = 273 requests per write, or 16380 bytes. For a
            // count of 1 it is one request, and max(1, ...) keeps one even when a request is
            // longer than 16 KiB.
            const int per_block = std::max(1, std::min(count, int(16384 / request.size())));
            const QByteArray block = request.repeated(per_block);
            // Until the service stops taking them (the send times out) or
            // closes the connection.
            std::size_t put = 0;
            // `sent` grows by whole blocks, so up to count rounded up to a multiple of per_block
            // requests go out. A write fails when the send waits longer than the one-second
            // timeout or when the connection is gone.
            for (int sent = 0; sent < count && !stop_; sent += per_block)
                if (SSL_write_ex(ssl, block.constData(), std::size_t(block.size()), &put) != 1)
                    break;
            // Waits up to 3000 × 10 ms = 30 s. FIONREAD counts encrypted bytes waiting in the
            // kernel, so no TLS record has to be decrypted to see that an answer has started.
            for (int waited = 0; waited < 3000 && !stop_ && !closed(); ++waited) {
                int arrived = 0;
                if (::ioctl(fd, FIONREAD, &arrived) == 0 && arrived > 0)
                    break;
                ::usleep(10000);
            }
        }
        // Set on every path, including a failed connect or handshake, so a test waiting on it
        // never hangs.
        ready = true;
        // Holds the connection unread until destroyed, so the service's answers pile up in the
        // small receive buffer.
        while (!stop_)
            ::usleep(10000);
        SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }

    std::atomic_bool stop_{false};
    // Atomic because closed() reads it from the test thread while run() writes it.
    std::atomic_int fd_{-1};
    std::thread thread_;
};

// OpenSSL message callback. For each record header received (write_p is 0), the first byte gives
// the record type, and application-data records are counted into the int that `arg` points to.
void count_records(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg)
{
    if (!write_p && content_type == SSL3_RT_HEADER && len > 0 &&
        *static_cast<const unsigned char*>(buf) == SSL3_RT_APPLICATION_DATA)
        ++*static_cast<int*>(arg);
}

}  // namespace

// Runs its own kestrune-sync-service (the built executable) with a small
// upload limit and a fresh data folder, and speaks raw HTTPS to it.
class TestSyncService : public QObject {
    Q_OBJECT

    SyncServer env;
    // Temporary folder removed with the test object. It holds the shared data folder, the per-test
    // data folders and the files the concurrent pushers upload.
    QTemporaryDir dir;
    QString data_dir;
    // The plain token as printed by --add-token; the service keeps only its hash.
    QString token;
    // Base address of the shared service; paths such as "/api/v1/<id>/push" are appended to it.
    QString url;
    QProcess service;
    // Upload limit, in bytes, given to the shared service.
    static constexpr int kLimit = 4096;
    // Versions kept per service id.
    static constexpr int kKeep = 3;
    // Bytes a token may store. The quota test's 3000-byte archives fit 24576 / 3000 = 8 times,
    // which is 24000 bytes; a ninth would make 27000.
    static constexpr int kQuota = 24576;
    // Connections the shared service admits at once.
    static constexpr int kConnections = 64;

    using Headers = QList<std::pair<QByteArray, QByteArray>>;

    // Blocks in a local event loop until the reply finishes or 15 seconds pass. A manager is
    // created for each call. An empty `base` means the shared service at `url`.
    Answer send(const QByteArray& method, const QString& path, const QByteArray& auth,
                const QByteArray& content_type = {}, const QByteArray& body = {}, const Headers& headers = {},
                const QString& base = {})
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl((base.isEmpty() ? url : base) + path));
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        // A null array sends no Authorization header at all, while an empty but non-null one sends
        // it with an empty value; the 401 rows depend on this difference.
        if (!auth.isNull())
            request.setRawHeader("Authorization", auth);
        if (!content_type.isNull())
            request.setHeader(QNetworkRequest::ContentTypeHeader, content_type);
        // Keeps each request on HTTP/1.1, the protocol the hand-written tests speak as well.
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        QNetworkReply* reply = manager.sendCustomRequest(request, method, body);
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // On time-out the loop also quits; the reply is then unfinished, its status reads as 0,
        // and deleting it abandons the request.
        QTimer::singleShot(15000, &loop, &QEventLoop::quit);
        loop.exec();
        Answer a;
        a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        a.body = reply->readAll();
        delete reply;
        return a;
    }

    // One file part named `field` with filename p.zip. For boundary "b", field "file" and content
    // "x" it gives "--b\r\n" + part headers + "\r\n\r\nx\r\n--b--\r\n".
    static QByteArray multipart(const QByteArray& boundary, const QByteArray& field, const QByteArray& content)
    {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
               "\"; filename=\"p.zip\"\r\nContent-Type: application/zip\r\n\r\n" + content + "\r\n--" + boundary +
               "--\r\n";
    }

    QByteArray bearer() const { return "Bearer " + token.toUtf8(); }

    // Runs the service binary once with --add-token against `data` and returns its trimmed
    // standard output, or an empty string when nothing was printed within 10 s.
    QString new_token(const QString& data) const
    {
        QProcess add;
        add.start(env.binary, {QStringLiteral("--data"), data, QStringLiteral("--add-token")});
        add.waitForFinished(10000);
        return QString::fromLatin1(add.readAllStandardOutput()).trimmed();
    }

    // Starts the built service on a free port; its base address, or empty.
    QString start_service(QProcess& process, const QString& data, const QStringList& extra) const
    {
        return sync_test::start_service(process, env, data, extra);
    }

    // The folder the service keeps a token's archives in: the lower-case hex SHA-256 of the token,
    // directly under the data folder.
    QString token_folder(const QString& data, const QString& t) const
    {
        return data + QLatin1Char('/') +
               QString::fromLatin1(QCryptographicHash::hash(t.toUtf8(), QCryptographicHash::Sha256).toHex());
    }

    // A null `auth` means the shared token. Any status other than 200 gives a default-constructed
    // Json, which differs from the empty array a 200 returns for an id with nothing stored.
    Json versions_of(const QString& id, const QString& base = {}, const QByteArray& auth = {})
    {
        const Answer a = send("GET", QStringLiteral("/api/v1/%1/versions").arg(id), auth.isNull() ? bearer() : auth, {},
                              {}, {}, base);
        if (a.status != 200)
            return Json();
        return Json::parse(a.body.constBegin(), a.body.constEnd(), nullptr, false);
    }

    QByteArray push_body(const QByteArray& content) const { return multipart("b", "file", content); }

    // Paths relative to `root`, sorted, from all subfolders, with hidden entries such as the
    // .incoming staging folder included.
    QStringList files_in(const QString& root) const
    {
        QStringList out;
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(root).relativeFilePath(it.next());
        out.sort();
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        env = SyncServer::from_env();
        // Without a built binary and its certificate, every test in the class is skipped.
        if (env.binary.isEmpty() || env.cert.isEmpty())
            QSKIP("KESTRUNE_SYNC_SERVICE_BIN is not set: start scripts/services/syncservice.sh");
        QVERIFY(dir.isValid());
        data_dir = dir.filePath(QStringLiteral("data"));

        // The token is created by a separate run of the binary before the service starts, which is
        // the order the service needs to find it in the tokens file.
        QProcess add;
        add.start(env.binary, {QStringLiteral("--data"), data_dir, QStringLiteral("--add-token")});
        QVERIFY(add.waitForFinished(10000));
        token = QString::fromLatin1(add.readAllStandardOutput()).trimmed();
        // Checks only that the printed token starts with "ks_".
        QVERIFY(token.startsWith(QStringLiteral("ks_")));
        // The token file holds the hash, never the token.
        QFile token_file(data_dir + QStringLiteral("/tokens"));
        QVERIFY(token_file.open(QIODevice::ReadOnly));
        const QByteArray tokens = token_file.readAll();
        QVERIFY(!tokens.contains(token.toLatin1()));
        QVERIFY(tokens.contains(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex()));

        // The shared service for most tests: uploads above kLimit, more than kKeep versions, more
        // than kQuota bytes per token and more than kConnections connections are all within reach
        // of small test data.
        url = start_service(service, data_dir, {QStringLiteral("--max-upload"), QString::number(kLimit),
                                                QStringLiteral("--keep-versions"), QString::number(kKeep),
                                                QStringLiteral("--quota"), QString::number(kQuota),
                                                QStringLiteral("--max-connections"), QString::number(kConnections)});
        QVERIFY(!url.isEmpty());

        // Changes the process-wide default, so every QSslSocket and QNetworkAccessManager request
        // created from here on accepts the service certificate. That includes RawExchange, while
        // the OpenSSL clients do not verify anything.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificate(load_certificate(env.cert));
        QSslConfiguration::setDefaultConfiguration(tls);
    }

    void cleanupTestCase()
    {
        // SIGTERM, then up to five seconds to exit.
        if (service.state() != QProcess::NotRunning) {
            service.terminate();
            service.waitForFinished(5000);
        }
    }

    // Null for no header, an unknown token, "Bearer " with nothing after it, and a header with
    // another scheme.
    void unlisted_tokens_get_401_data()
    {
        QTest::addColumn<QByteArray>("auth");
        QTest::newRow("no header") << QByteArray();
        QTest::newRow("unknown token") << QByteArray("Bearer ks_unknown");
        QTest::newRow("empty bearer") << QByteArray("Bearer ");
        QTest::newRow("other scheme") << QByteArray("Basic a3M6eA==");
    }
    // Info, pull and push with an otherwise valid multipart body, so only the authorization
    // differs from an accepted request.
    void unlisted_tokens_get_401()
    {
        QFETCH(QByteArray, auth);
        QCOMPARE(send("GET", QStringLiteral("/api/v1/network_map/info"), auth).status, 401);
        QCOMPARE(send("GET", QStringLiteral("/api/v1/network_map/pull"), auth).status, 401);
        QCOMPARE(send("POST", QStringLiteral("/api/v1/network_map/push"), auth, "multipart/form-data; boundary=b",
                      multipart("b", "file", "x"))
                     .status,
                 401);
    }

    // Percent-encoded slashes, a dot, 65 characters, an encoded space, and the empty id, which
    // yields "/api/v1//push".
    void bad_service_ids_get_400_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("encoded ../") << QStringLiteral("..%2F..%2Fetc");
        QTest::newRow("dot") << QStringLiteral("profile.zip");
        QTest::newRow("65 characters") << QString(65, QLatin1Char('a'));
        QTest::newRow("space") << QStringLiteral("a%20b");
        QTest::newRow("empty") << QString();
    }
    void bad_service_ids_get_400()
    {
        QFETCH(QString, id);
        const QString push = QStringLiteral("/api/v1/%1/push").arg(id);
        QCOMPARE(send("POST", push, bearer(), "multipart/form-data; boundary=b", multipart("b", "file", "x")).status, 400);
        QCOMPARE(send("GET", QStringLiteral("/api/v1/%1/info").arg(id), bearer()).status, 400);
        // A path that climbed out of the data folder would have put an archive next to it in the
        // temporary folder.
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("etc.zip"))));
    }

    // Runs before any push in this class succeeds, because Qt Test calls slots in declaration
    // order and the check scans the whole temporary folder for .zip files.
    void dotted_path_never_leaves_the_data_folder()
    {
        // Qt normalises a literal "../" away; what arrives is another route or none.
        const Answer a = send("POST", QStringLiteral("/api/v1/../../x/push"), bearer(), "multipart/form-data; boundary=b",
                              multipart("b", "file", "x"));
        // Which of the two statuses comes back depends on what Qt sends after normalising the
        // path.
        QVERIFY(a.status == 400 || a.status == 404);
        QCOMPARE(files_in(dir.path()).filter(QStringLiteral(".zip")), QStringList());
    }

    // Chopping 12 bytes removes "xyz" and the closing "\r\n--b--\r\n" (3 + 9), so the body ends
    // right after the part's blank line. The last row has a part whose headers run into the
    // closing boundary without a blank line.
    void malformed_uploads_get_400_data()
    {
        QTest::addColumn<QByteArray>("content_type");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("not multipart") << QByteArray("application/zip") << QByteArray("PK");
        QTest::newRow("no boundary") << QByteArray("multipart/form-data") << multipart("b", "file", "x");
        QTest::newRow("other field") << QByteArray("multipart/form-data; boundary=b") << multipart("b", "upload", "x");
        QTest::newRow("truncated") << QByteArray("multipart/form-data; boundary=b")
                                   << multipart("b", "file", "xyz").chopped(12);
        QTest::newRow("wrong boundary") << QByteArray("multipart/form-data; boundary=c") << multipart("b", "file", "x");
        QTest::newRow("headers never end") << QByteArray("multipart/form-data; boundary=b")
                                           << QByteArray("--b\r\nContent-Disposition: form-data; name=\"file\"\r\n--b--\r\n");
    }
    void malformed_uploads_get_400()
    {
        QFETCH(QByteArray, content_type);
        QFETCH(QByteArray, body);
        const QString id = unique_service_id();
        QCOMPARE(send("POST", QStringLiteral("/api/v1/%1/push").arg(id), bearer(), content_type, body).status, 400);
        // A refused upload leaves nothing behind, so info for the fresh id is 404.
        QCOMPARE(send("GET", QStringLiteral("/api/v1/%1/info").arg(id), bearer()).status, 404);
    }

    // kLimit + 1 content bytes is over the limit even before the multipart wrapping. kLimit / 2 =
    // 2048 bytes plus the wrapping stays under 4096.
    void uploads_over_the_limit_get_413()
    {
        const QString id = unique_service_id();
        const QString push = QStringLiteral("/api/v1/%1/push").arg(id);
        QCOMPARE(send("POST", push, bearer(), "multipart/form-data; boundary=b", multipart("b", "file", QByteArray(kLimit + 1, 'z')))
                     .status,
                 413);
        // The refusal stored nothing, and the next push on the same id is accepted normally.
        QCOMPARE(send("GET", QStringLiteral("/api/v1/%1/info").arg(id), bearer()).status, 404);
        QCOMPARE(send("POST", push, bearer(), "multipart/form-data; boundary=b", multipart("b", "file", QByteArray(kLimit / 2, 'z')))
                     .status,
                 200);
    }

    void archives_are_stored_under_the_token_hash()
    {
        const QString id = unique_service_id();
        QCOMPARE(send("POST", QStringLiteral("/api/v1/%1/push").arg(id), bearer(), "multipart/form-data; boundary=b",
                      multipart("b", "file", "archive"))
                     .status,
                 200);
        const QString hash = QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
        const QString sha = QString::fromLatin1(QCryptographicHash::hash("archive", QCryptographicHash::Sha256).toHex());
        // Expected layout: <token hash>/<id>/1-<content hash>.zip, with "1-" on the first version
        // of the id.
        QVERIFY(files_in(data_dir).contains(hash + QLatin1Char('/') + id + QStringLiteral("/1-") + sha + QStringLiteral(".zip")));
        // No file or folder name anywhere under the temporary folder contains the plain token.
        for (const QString& f : files_in(dir.path()))
            QVERIFY2(!f.contains(token), qPrintable(f));
        // The push route exists but answers GET with 405, not 404.
        const Answer wrong_method = send("GET", QStringLiteral("/api/v1/%1/push").arg(id), bearer());
        QCOMPARE(wrong_method.status, 405);
    }

    // Whatever the umask the service was started with.
    void stored_files_are_private()
    {
        const QString id = unique_service_id();
        QCOMPARE(send("POST", QStringLiteral("/api/v1/%1/push").arg(id), bearer(), "multipart/form-data; boundary=b",
                      push_body("private"))
                     .status,
                 200);
        const auto mode = [](const QString& path) {
            // Zero-filled, so a missing path gives mode 0 and fails the comparison below.
            struct stat st {};
            ::stat(QFile::encodeName(path).constData(), &st);
            return st.st_mode & 07777;
        };
        // Folders 0700 and files 0600, from the data folder down to the stored archive.
        QCOMPARE(mode(data_dir), 0700u);
        QCOMPARE(mode(data_dir + QStringLiteral("/tokens")), 0600u);
        const QString folder = token_folder(data_dir, token);
        QCOMPARE(mode(folder), 0700u);
        QCOMPARE(mode(folder + QLatin1Char('/') + id), 0700u);
        const QStringList stored = QDir(folder + QLatin1Char('/') + id).entryList(QDir::Files);
        // The push sent no profile header, so the archive is the only file in the id folder.
        QCOMPARE(stored.size(), 1);
        QCOMPARE(mode(folder + QLatin1Char('/') + id + QLatin1Char('/') + stored.first()), 0600u);
    }

    void versions_are_kept_newest_first()
    {
        const QString id = unique_service_id();
        const QString push = QStringLiteral("/api/v1/%1/push").arg(id);
        QList<QByteArray> contents;
        // Five pushes of 100 to 104 bytes, filled with 'a' to 'e'. Only the last three should be
        // kept: 'e' at index 0, 'd' at 1 and 'c' at 2.
        for (int i = 0; i < kKeep + 2; ++i) {
            contents << QByteArray(100 + i, char('a' + i));
            QCOMPARE(send("POST", push, bearer(), "multipart/form-data; boundary=b", push_body(contents.last())).status,
                     200);
        }
        const Json list = versions_of(id);
        QVERIFY(list.is_array());
        QCOMPARE(int(list.size()), kKeep);
        for (int i = 0; i < kKeep; ++i) {
            // Index i in the list is the i-th newest push, so list[0] maps to contents[4].
            const QByteArray& content = contents[contents.size() - 1 - i];
            const Json& v = list[std::size_t(i)];
            QCOMPARE(v["size"].get<qint64>(), content.size());
            QCOMPARE(QByteArray::fromStdString(v["sha256"].get<std::string>()),
                     QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
            // updated_at has to parse as an ISO 8601 date and time.
            QVERIFY(QDateTime::fromString(QString::fromStdString(v["updated_at"].get<std::string>()), Qt::ISODate).isValid());
            const QString version = QString::fromStdString(v["version"].get<std::string>());
            // Each listed version can be pulled on its own and gives back exactly the bytes that
            // were pushed.
            const Answer pulled = send("GET", QStringLiteral("/api/v1/%1/pull?version=%2").arg(id, version), bearer());
            QCOMPARE(pulled.status, 200);
            QCOMPARE(pulled.body, content);
        }
        // info names the newest; an unknown or pruned version is not found.
        const Answer info = send("GET", QStringLiteral("/api/v1/%1/info").arg(id), bearer());
        const Json doc = Json::parse(info.body.constBegin(), info.body.constEnd());
        QVERIFY(doc["version"] == list[0]["version"]);
        QVERIFY(doc["sha256"] == list[0]["sha256"]);
        // "1-" followed by twelve zeros is a version string that no push made.
        QCOMPARE(send("GET", QStringLiteral("/api/v1/%1/pull?version=1-%2").arg(id, QString(12, QLatin1Char('0'))), bearer()).status,
                 404);
        // An id that was never pushed still answers 200 with an empty array; versions_of would
        // return a default Json on any other status.
        QVERIFY(versions_of(unique_service_id()) == Json::array());
        // Listing versions needs a known token like every other route.
        QCOMPARE(send("GET", QStringLiteral("/api/v1/%1/versions").arg(id), "Bearer ks_unknown").status, 401);
    }

    void push_conditions_data()
    {
        QTest::addColumn<bool>("stored_before");
        QTest::addColumn<QByteArray>("header");
        // Placeholders, because the real version strings exist only after the pushes in the test.
        QTest::addColumn<QByteArray>("value");  // "NEWEST" and "OLDER" stand for stored versions
        QTest::addColumn<int>("status");
        QTest::newRow("no condition") << true << QByteArray() << QByteArray() << 200;
        QTest::newRow("If-Match newest") << true << QByteArray("If-Match") << QByteArray("\"NEWEST\"") << 200;
        QTest::newRow("If-Match older") << true << QByteArray("If-Match") << QByteArray("\"OLDER\"") << 412;
        // If-Match fails when nothing is stored, even with "*". If-None-Match "*" passes only when
        // nothing is stored.
        QTest::newRow("If-Match on nothing") << false << QByteArray("If-Match") << QByteArray("\"1-abc\"") << 412;
        QTest::newRow("If-Match any, nothing stored") << false << QByteArray("If-Match") << QByteArray("*") << 412;
        QTest::newRow("If-None-Match any, stored") << true << QByteArray("If-None-Match") << QByteArray("*") << 412;
        QTest::newRow("If-None-Match any, nothing") << false << QByteArray("If-None-Match") << QByteArray("*") << 200;
    }
    void push_conditions()
    {
        QFETCH(bool, stored_before);
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, value);
        QFETCH(int, status);
        const QString id = unique_service_id();
        const QString push = QStringLiteral("/api/v1/%1/push").arg(id);
        // Two pushes, so the newest-first list holds "newest" at index 0 and "older" at index 1.
        if (stored_before) {
            QCOMPARE(send("POST", push, bearer(), "multipart/form-data; boundary=b", push_body("older")).status, 200);
            QCOMPARE(send("POST", push, bearer(), "multipart/form-data; boundary=b", push_body("newest")).status, 200);
        }
        // Taken in every case: with nothing stored it is the empty array, which later shows that a
        // refusal stored nothing.
        const Json before = versions_of(id);
        if (stored_before) {
            // The quotes in the row value stay in place, so If-Match carries the version as a
            // quoted entity tag.
            value.replace("NEWEST", QByteArray::fromStdString(before[0]["version"].get<std::string>()));
            value.replace("OLDER", QByteArray::fromStdString(before[1]["version"].get<std::string>()));
        }
        Headers headers;
        if (!header.isEmpty())
            headers << std::pair{header, value};
        const Answer a = send("POST", push, bearer(), "multipart/form-data; boundary=b", push_body("mine"), headers);
        QCOMPARE(a.status, status);
        if (status == 200) {
            // An accepted conditional push becomes the version that pull returns.
            QCOMPARE(send("GET", QStringLiteral("/api/v1/%1/pull").arg(id), bearer()).body, QByteArray("mine"));
            return;
        }
        // Refused: nothing changed, and the answer tells what is stored.
        QVERIFY(versions_of(id) == before);
        // The refusal's JSON body names the newest stored version, or is an empty object when
        // nothing is stored.
        const Json doc = Json::parse(a.body.constBegin(), a.body.constEnd(), nullptr, false);
        QVERIFY(doc.is_object());
        if (stored_before)
            QVERIFY(doc["version"] == before[0]["version"]);
        else
            QVERIFY(doc.empty());
    }

    void pushes_name_their_profile_data()
    {
        // Empty means the header is not sent at all.
        QTest::addColumn<QByteArray>("sent");  // the Kestrune-Profile value; none when empty
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("profile");  // as info, versions and a refusal give it back
        QTest::newRow("Cyrillic, percent-encoded")
            << QUrl::toPercentEncoding(QStringLiteral("Офис «Ленина»")) << 200 << QStringLiteral("Офис «Ленина»");
        // %22 is a double quote and %5C a backslash, which the service must give back decoded,
        // including inside its JSON.
        QTest::newRow("quote and backslash") << QByteArray("a%22b%5Cc") << 200 << QStringLiteral("a\"b\\c");
        QTest::newRow("none") << QByteArray() << 200 << QString();
        // The value must decode to valid UTF-8 without line breaks; otherwise the push is refused
        // with 400.
        QTest::newRow("not UTF-8") << QByteArray("%FF%FE") << 400 << QString();
        QTest::newRow("line break") << QByteArray("a%0Ab") << 400 << QString();
    }
    void pushes_name_their_profile()
    {
        QFETCH(QByteArray, sent);
        QFETCH(int, status);
        QFETCH(QString, profile);
        const QString id = unique_service_id();
        const QString push = QStringLiteral("/api/v1/%1/push").arg(id);
        Headers named;
        if (!sent.isEmpty())
            named << std::pair{QByteArray("Kestrune-Profile"), sent};
        // One push more than is kept: the oldest goes, and its name with it.
        for (int i = 0; i <= kKeep; ++i)
            QCOMPARE(send("POST", push, bearer(), "multipart/form-data; boundary=b", push_body(QByteArray::number(i)), named)
                         .status,
                     status);
        const Answer info = send("GET", QStringLiteral("/api/v1/%1/info").arg(id), bearer());
        // Parsed even for a 404, whose body is also a JSON object.
        const Json doc = Json::parse(info.body.constBegin(), info.body.constEnd(), nullptr, false);
        QVERIFY2(doc.is_object(), info.body.constData());
        if (status != 200) {
            // Refused pushes stored nothing, so info reports the id as unknown.
            QCOMPARE(info.status, 404);
            return;
        }
        // A missing "profile" key reads as an empty string, which is what the "none" row expects.
        const auto name_in = [](const Json& v) {
            return v.contains("profile") ? QString::fromStdString(v["profile"].get<std::string>()) : QString();
        };
        QCOMPARE(name_in(doc), profile);
        const Json list = versions_of(id);
        QCOMPARE(int(list.size()), kKeep);
        for (const Json& v : list)
            QCOMPARE(name_in(v), profile);
        // The If-None-Match refusal names the stored profile too.
        const Answer refused = send("POST", push, bearer(), "multipart/form-data; boundary=b", push_body("x"),
                                    {{QByteArray("If-None-Match"), QByteArray("*")}});
        QCOMPARE(refused.status, 412);
        QCOMPARE(name_in(Json::parse(refused.body.constBegin(), refused.body.constEnd())), profile);
        // Counts paths containing ".profile" in the id folder. When a name was sent there is one
        // per kept version, three, so the pruned first push took its own file with it.
        const QStringList names = files_in(token_folder(data_dir, token) + QLatin1Char('/') + id).filter(QStringLiteral(".profile"));
        QCOMPARE(names.size(), profile.isEmpty() ? 0 : kKeep);
    }

    // Also with nothing stored, so a client can check its first push.
    void info_announces_the_upload_limit()
    {
        // Info on an unknown id still answers with a JSON body carrying max_upload, equal to the
        // limit the service was started with.
        const Answer info = send("GET", QStringLiteral("/api/v1/%1/info").arg(unique_service_id()), bearer());
        QCOMPARE(info.status, 404);
        const Json doc = Json::parse(info.body.constBegin(), info.body.constEnd(), nullptr, false);
        QVERIFY2(doc.is_object(), info.body.constData());
        QCOMPARE(doc["max_upload"].get<qint64>(), qint64(kLimit));
    }

    void quota_is_per_token()
    {
        // A fresh token, so its usage starts at zero; the shared token's archives do not count.
        const QString other = new_token(data_dir);
        const QByteArray auth = "Bearer " + other.toUtf8();
        const QByteArray content(3000, 'q');
        // Each id keeps its version: the token's bytes add up until the quota.
        const int fit = kQuota / content.size();
        for (int i = 0; i < fit; ++i)
            QCOMPARE(send("POST", QStringLiteral("/api/v1/q%1/push").arg(i), auth, "multipart/form-data; boundary=b",
                          push_body(content))
                         .status,
                     200);
        // q8 would bring the total to 27000 bytes, over the 24576 quota, so the service answers
        // 507.
        QCOMPARE(send("POST", QStringLiteral("/api/v1/q%1/push").arg(fit), auth, "multipart/form-data; boundary=b",
                      push_body(content))
                     .status,
                 507);
        QCOMPARE(send("GET", QStringLiteral("/api/v1/q%1/info").arg(fit), auth).status, 404);
        // q0 still has its single version after the refused push.
        QCOMPARE(int(versions_of(QStringLiteral("q0"), {}, auth).size()), 1);
        QCOMPARE(send("GET", QStringLiteral("/api/v1/q0/info"), bearer()).status, 404);  // other token, other store
    }

    void concurrent_pushes_keep_one_complete_archive()
    {
        const QString id = unique_service_id();
        // Six pushers on one id, each with its own file of 2048 to 2053 bytes in its own letter,
        // so any stored archive can be matched to exactly one upload.
        constexpr int kPushers = 6;
        QList<QByteArray> contents;
        QStringList paths;
        for (int i = 0; i < kPushers; ++i) {
            contents << QByteArray(kLimit / 2 + i, char('a' + i));
            paths << dir.filePath(QStringLiteral("push-%1.zip").arg(i));
            QFile f(paths.last());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(contents.last());
        }
        std::atomic_int succeeded{0};
        QList<QThread*> threads;
        for (int i = 0; i < kPushers; ++i) {
            // Captures by reference: contents, paths, succeeded and env stay alive until every
            // thread has finished below.
            threads << QThread::create([&, i] {
                UniversalSyncClient client(url, id);
                // Each client pins the certificate fingerprint for the service's origin before
                // pushing.
                client.set_pinned_certificates({{SyncRequest::origin_key(QUrl(url)), certificate_fingerprint(env.cert)}});
                if (client.push_file(token, paths[i], QStringLiteral("p.zip")).ok)
                    ++succeeded;
            });
            threads.last()->start();
        }
        for (QThread* t : threads) {
            // Waits up to 60 s while processing events; a thread is deleted only once it has
            // finished.
            QTRY_VERIFY_WITH_TIMEOUT(t->isFinished(), 60000);
            delete t;
        }
        // No concurrent push on the same id is refused.
        QCOMPARE(succeeded.load(), kPushers);
        const Answer pulled = send("GET", QStringLiteral("/api/v1/%1/pull").arg(id), bearer());
        QCOMPARE(pulled.status, 200);
        // The stored archive is one upload whole, not pieces of several.
        QVERIFY(contents.contains(pulled.body));
        // Every kept version is one whole upload.
        const Json list = versions_of(id);
        // Six pushes with three kept gives three versions.
        QCOMPARE(int(list.size()), std::min(kPushers, kKeep));
        for (const Json& v : list) {
            const Answer a = send("GET", QStringLiteral("/api/v1/%1/pull?version=%2").arg(id, QString::fromStdString(v["version"].get<std::string>())),
                                  bearer());
            QVERIFY(contents.contains(a.body));
        }
        // No partial upload is left in the hidden staging folder.
        QCOMPARE(QDir(data_dir + QStringLiteral("/.incoming")).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
    // Refusals come from the headers alone: the announced body is never sent.
    void refused_before_the_body_is_read_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("valid_token");
        QTest::addColumn<int>("status");
        // A Content-Length of 3,000,000,000 is above 2,147,483,647. The exchange never sends a
        // body, so a service that waited for one would let it time out and return 0.
        QTest::newRow("no token") << QByteArray("/api/v1/network_map/push") << false << 401;
        QTest::newRow("unknown path") << QByteArray("/upload") << true << 404;
        QTest::newRow("bad id") << QByteArray("/api/v1/a.b/push") << true << 400;
        // Valid token and id, so only the announced length, far above kLimit, is left to refuse.
        QTest::newRow("announced over the limit") << QByteArray("/api/v1/network_map/push") << true << 413;
    }
    void refused_before_the_body_is_read()
    {
        QFETCH(QByteArray, path);
        QFETCH(bool, valid_token);
        QFETCH(int, status);
        RawExchange raw;
        QVERIFY(raw.open(url));
        // An unknown token, not a missing header, on the row that must get 401.
        const QByteArray auth = valid_token ? bearer() : QByteArray("Bearer ks_unknown");
        QCOMPARE(raw.exchange("POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
                              "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 3000000000\r\n\r\n"),
                 status);
    }

    void chunked_upload_is_cut_at_the_limit()
    {
        const QString id = unique_service_id();
        RawExchange raw;
        QVERIFY(raw.open(url));
        // One chunk line: 1024 in hex is "400", then 1024 bytes of 'z'. No final zero-length chunk
        // is ever sent.
        QByteArray chunk = QByteArray::number(1024, 16) + "\r\n" + QByteArray(1024, 'z') + "\r\n";
        // Streams chunks for as long as no answer has come, up to 64 MiB. Without a
        // Content-Length, the service can only find the excess by counting as the bytes arrive.
        const int status = raw.exchange("POST /api/v1/" + id.toLatin1() + "/push HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                                            bearer() +
                                            "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                            "Transfer-Encoding: chunked\r\n\r\n",
                                        chunk, 64 * 1024 * 1024);
        QCOMPARE(status, 413);
        // Under 4 MiB handed to the socket means the answer came early in the stream, not after
        // the whole 64 MiB.
        QVERIFY2(raw.body_sent < 4 * 1024 * 1024, qPrintable(QString::number(raw.body_sent)));
        QCOMPARE(send("GET", QStringLiteral("/api/v1/%1/info").arg(id), bearer()).status, 404);
    }

    // Uploads larger than what the service moves in one go, in every
    // framing (chunks that split their own size lines across reads
    // included), come back byte for byte, also to a client that reads its
    // pull slowly.
    void uploads_round_trip_data()
    {
        // 0 means Content-Length framing; any other value is the chunk size. 65539 is 64 KiB + 3,
        // whose hex size line is "10003".
        QTest::addColumn<int>("chunk");  // 0: Content-Length
        QTest::addColumn<int>("size");
        QTest::newRow("length, 5 MiB") << 0 << 5 * 1024 * 1024;
        QTest::newRow("chunks of 7 bytes") << 7 << 20000;
        QTest::newRow("chunks of 64 KiB + 3, 3 MiB") << 65539 << 3 * 1024 * 1024;
    }
    void uploads_round_trip()
    {
        QFETCH(int, chunk);
        QFETCH(int, size);
        // Each row gets its own data folder, token and service started with a 16 MiB limit (16 <<
        // 20), so the shared 4096-byte limit does not apply.
        const QString data = dir.filePath(QStringLiteral("large-%1").arg(chunk));
        const QString t = new_token(data);
        QProcess large;
        const QString base = start_service(large, data, {QStringLiteral("--max-upload"), QString::number(16 << 20)});
        QVERIFY(!base.isEmpty());
        const QByteArray auth = "Bearer " + t.toUtf8();
        QByteArray content(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            content[i] = char((unsigned(i) * 7919u + unsigned(i) / 4093u) & 0xffu);
        const QByteArray body = push_body(content);
        QByteArray framed;
        if (chunk == 0) {
            framed = "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        } else {
            framed = "Transfer-Encoding: chunked\r\n\r\n";
            // The last piece may be shorter than `chunk`; each size line is the piece's length in
            // hex.
            for (qsizetype at = 0; at < body.size(); at += chunk) {
                const QByteArray piece = body.mid(at, chunk);
                framed += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
            }
            // The zero-length chunk ends the body.
            framed += "0\r\n\r\n";
        }
        RawExchange push;
        QVERIFY(push.open(base));
        // The head and the whole framed body go out in one write, and the exchange then waits for
        // the answer.
        QCOMPARE(push.exchange("POST /api/v1/big/push HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
                               "\r\nContent-Type: multipart/form-data; boundary=b\r\n" + framed),
                 200);

        // The pull read 64 KiB at a time with pauses: the service's writes
        // find the socket full and must wait for it.
        RawExchange pull;
        QVERIFY(pull.open(base));
        // Caps Qt's own read buffer at 64 KiB, so unread data stays in the kernel and the TCP
        // window fills up.
        pull.socket.setReadBufferSize(64 * 1024);
        pull.socket.write("GET /api/v1/big/pull HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth + "\r\n\r\n");
        QByteArray in;
        QElapsedTimer clock;
        clock.start();
        qsizetype header_end = -1;
        // Runs until the body after the header's blank line (in.size() - header_end - 4 bytes) is
        // as long as the content, or 30 s pass.
        while (clock.elapsed() < 30000 && (header_end < 0 || in.size() - header_end - 4 < content.size())) {
            pull.socket.waitForReadyRead(100);
            in += pull.socket.readAll();
            if (header_end < 0)
                header_end = in.indexOf("\r\n\r\n");
            // Pauses only during the first 512 KiB, enough to make the service wait, then reads at
            // full speed to finish in time.
            if (in.size() < 512 * 1024)
                QThread::msleep(20);
        }
        QVERIFY(header_end > 0);
        QVERIFY(in.startsWith("HTTP/1.1 200"));
        // Compares raw bytes after the headers, so the body must arrive unframed with exactly the
        // uploaded content.
        QVERIFY(in.mid(header_end + 4) == content);
        large.terminate();
        large.waitForFinished(5000);
    }

    // More silent connections than the service admits, some stuck halfway
    // through their headers: a real client is still served.
    void idle_connections_do_not_lock_others_out()
    {
        const QUrl u(url);
        std::vector<std::unique_ptr<QTcpSocket>> idle;
        for (int i = 0; i < kConnections * 3; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(u.host(), quint16(u.port()));
        }
        std::vector<std::unique_ptr<RawExchange>> halfway;
        // Four TLS connections stopped partway through a header name, so their request never
        // completes.
        for (int i = 0; i < 4; ++i) {
            halfway.push_back(std::make_unique<RawExchange>());
            QVERIFY(halfway.back()->open(url));
            halfway.back()->socket.write("GET /api/v1/network_map/info HTTP/1.1\r\nHost: x\r\nAuthor");
            halfway.back()->socket.flush();
        }
        // Waits until every idle socket is connected, so all of them exist before the real request
        // is made.
        for (auto& s : idle)
            QVERIFY(s->state() == QAbstractSocket::ConnectedState || s->waitForConnected(5000));
        const Answer a = send("GET", QStringLiteral("/api/v1/%1/info").arg(unique_service_id()), bearer());
        // 404 for a fresh id shows the request was authorised and answered despite the idle
        // connections.
        QCOMPARE(a.status, 404);
    }

    // A service killed in the middle of an upload shows, once restarted,
    // only whole archives; what an older version stored as a single
    // archive with loose modes becomes its first version, private.
    void killed_mid_push_leaves_only_whole_versions()
    {
        const QString data = dir.filePath(QStringLiteral("killed"));
        const QString t = new_token(data);
        QVERIFY(!t.isEmpty());
        const QByteArray legacy("PK legacy archive");
        // Umask 0 while the legacy folder is made and the first service starts, so the child
        // inherits it. The service must then tighten the modes itself.
        const mode_t old_mask = ::umask(0);
        const QString folder = token_folder(data, t);
        QDir().mkpath(folder);
        // 0x7777 sets every read, write and execute flag for owner, user, group and others in Qt's
        // permission bits.
        QFile::setPermissions(folder, QFile::Permissions(0x7777));
        {
            QFile f(folder + QStringLiteral("/map.zip"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(legacy);
        }
        QProcess first;
        const QString base = start_service(first, data, {});
        ::umask(old_mask);
        QVERIFY(!base.isEmpty());
        const QByteArray auth = "Bearer " + t.toUtf8();
        // The single legacy archive appears as exactly one version of "map".
        Json list = versions_of(QStringLiteral("map"), base, auth);
        QCOMPARE(int(list.size()), 1);
        QCOMPARE(send("GET", QStringLiteral("/api/v1/map/pull"), auth, {}, {}, {}, base).body, legacy);
        // 0x0077 covers the group and other bits; after the first start none of them is left on
        // the token folder.
        QCOMPARE(QFile::permissions(folder) & QFile::Permissions(0x0077), QFile::Permissions());

        RawExchange raw;
        QVERIFY(raw.open(base));
        // 200000 content bytes, of which only half are written, while the header announces the
        // full length.
        const QByteArray body = push_body(QByteArray(200000, 'n'));
        raw.socket.write("POST /api/v1/map/push HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
                         "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                         QByteArray::number(body.size()) + "\r\n\r\n" + body.left(body.size() / 2));
        raw.socket.flush();
        const QDir incoming(data + QStringLiteral("/.incoming"));
        // Waits, with the default QTRY time-out, until the upload has started to land in a
        // non-empty staging file.
        QTRY_VERIFY(!incoming.entryList(QDir::Files).isEmpty() &&
                    QFileInfo(incoming.filePath(incoming.entryList(QDir::Files).first())).size() > 0);
        // SIGKILL, so the service gets no chance to clean up after the upload.
        first.kill();
        QVERIFY(first.waitForFinished(5000));

        QProcess second;
        // The second service runs on the same data folder; the versions list must equal the one
        // read before the upload began.
        const QString again = start_service(second, data, {});
        QVERIFY(!again.isEmpty());
        QVERIFY(versions_of(QStringLiteral("map"), again, auth) == list);
        QCOMPARE(send("GET", QStringLiteral("/api/v1/map/pull"), auth, {}, {}, {}, again).body, legacy);
        // The staging folder is empty again after the restart.
        QCOMPARE(incoming.entryList(QDir::Files), QStringList());
        second.terminate();
        second.waitForFinished(5000);
    }

    // A stream of connections that never get to a request (plain connects
    // from many addresses, or handshakes from one address) while a client
    // finishes its handshake and takes a while before its headers: the
    // client is still served.
    void a_client_gets_through_a_connection_flood_data()
    {
        QTest::addColumn<bool>("handshake");
        QTest::addColumn<QList<QByteArray>>("sources");
        QList<QByteArray> many;
        for (int i = 1; i <= 200; ++i)
            many << "127.0.1." + QByteArray::number(i);
        QTest::newRow("plain connects from many addresses") << false << many;
        QTest::newRow("handshakes without a request from one address") << true << QList<QByteArray>{"127.0.0.3"};
    }
    void a_client_gets_through_a_connection_flood()
    {
        QFETCH(bool, handshake);
        QFETCH(QList<QByteArray>, sources);
        // Shadows the member with the same value, for this test's own service.
        constexpr int kLimit = 64;
        // The data tag keeps each row's data folder apart.
        const QString data = dir.filePath(QStringLiteral("flood-%1").arg(QTest::currentDataTag()));
        const QByteArray auth = "Bearer " + new_token(data).toUtf8();
        QProcess flooded;
        const QString base = start_service(flooded, data, {QStringLiteral("--max-connections"), QString::number(kLimit)});
        QVERIFY(!base.isEmpty());
        Flood flood(quint16(QUrl(base).port()), handshake, sources);
        // Waits until more than 128 connects, twice the limit, have gone through.
        QTRY_VERIFY_WITH_TIMEOUT(flood.connected > 2 * kLimit, 30000);

        // Sooner than the flood's connections time out (10 s) and make room.
        RawExchange client;
        QVERIFY(client.open(base, 8000));
        // Long enough for the flood to open many times the limit meanwhile.
        QThread::msleep(1500);
        // The path is just another unknown id, so 404 means the request was read and answered.
        QCOMPARE(client.exchange("GET /api/v1/flood/info HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth + "\r\n\r\n"),
                 404);
        flooded.terminate();
        flooded.waitForFinished(5000);
    }

    // A client that sends requests ahead and reads none of the answers
    // loses its connection soon, instead of holding it for the idle time-out.
    void clients_that_send_ahead_without_reading_are_dropped_data()
    {
        QTest::addColumn<bool>("with_token");
        QTest::newRow("no token") << false;
        QTest::newRow("valid token") << true;
    }
    void clients_that_send_ahead_without_reading_are_dropped()
    {
        QFETCH(bool, with_token);
        // The token line is included only on the "valid token" row.
        const QByteArray request = "GET /api/v1/ahead/info HTTP/1.1\r\nHost: x\r\n" +
                                   (with_token ? "Authorization: Bearer " + token.toUtf8() + "\r\n" : QByteArray()) +
                                   "\r\n";
        // Up to 200000 copies of the request, written in blocks of about 16 KiB.
        Pipeliner ahead(quint16(QUrl(url).port()), request, 200000);
        // Up to 30 s for the writing to stall and an answer to begin, then up to 15 s for the
        // service to close the connection.
        QTRY_VERIFY_WITH_TIMEOUT(ahead.ready, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(ahead.closed(), 15000);
    }

    // Every slot held by a client that takes a large pull without reading
    // it: a newcomer waits for a slot and is served, instead of being cut off.
    void a_newcomer_waits_for_a_slot()
    {
        // Eight slots, so eight unread pulls fill them.
        constexpr int kLimit = 8;
        const QString data = dir.filePath(QStringLiteral("held"));
        const QByteArray auth = "Authorization: Bearer " + new_token(data).toUtf8() + "\r\n";
        QProcess held;
        const QString base = start_service(held, data,
                                           {QStringLiteral("--max-connections"), QString::number(kLimit),
                                            QStringLiteral("--max-upload"), QString::number(32 << 20)});
        QVERIFY(!base.isEmpty());
        // More than the socket buffers on the way hold.
        const QByteArray body = push_body(QByteArray(12 << 20, 'h'));
        RawExchange push;
        QVERIFY(push.open(base));
        QCOMPARE(push.exchange("POST /api/v1/held/push HTTP/1.1\r\nHost: x\r\n" + auth +
                               "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                               QByteArray::number(body.size()) + "\r\n\r\n" + body),
                 200);
        // Frees the slot the push used, so only the eight holders occupy the service.
        push.socket.disconnectFromHost();
        std::vector<std::unique_ptr<Pipeliner>> holders;
        // Each holder sends a single pull and never reads it; ready means the answer has started,
        // so the service is now stuck writing to it.
        for (int i = 0; i < kLimit; ++i)
            holders.push_back(std::make_unique<Pipeliner>(
                quint16(QUrl(base).port()), "GET /api/v1/held/pull HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 1));
        for (const auto& h : holders)
            QTRY_VERIFY_WITH_TIMEOUT(h->ready, 30000);

        RawExchange newcomer;
        const QUrl u(base);
        // The handshake starts while every slot is held; only the wait on it comes later.
        newcomer.socket.connectToHostEncrypted(u.host(), quint16(u.port()));
        // Leaves a second for the service to accept and queue the newcomer, or to cut it off.
        QTest::qWait(1000);  // time enough to be accepted, or refused
        // Destroying one holder closes its connection and frees a slot.
        holders.pop_back();
        // A completed handshake after the slot opened shows the newcomer was kept waiting, not
        // dropped.
        QVERIFY(newcomer.socket.waitForEncrypted(20000));
        QCOMPARE(newcomer.exchange("GET /api/v1/other/info HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"), 404);
        held.terminate();
        held.waitForFinished(5000);
    }

    // A short answer goes out as one TLS record, not one per piece of it.
    void short_answers_come_in_one_record_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        // TOKEN is replaced with the shared token in the test itself.
        const QByteArray auth = "Authorization: Bearer TOKEN\r\n";
        QTest::newRow("401") << QByteArray("GET /api/v1/network_map/info HTTP/1.1\r\nHost: x\r\n\r\n") << 401;
        QTest::newRow("404 info") << "GET /api/v1/records/info HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n" << 404;
        QTest::newRow("versions") << "GET /api/v1/records/versions HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n" << 200;
        const QByteArray body = multipart("b", "file", "one record");
        // The push carries its whole body with an exact Content-Length in the same request.
        QTest::newRow("push") << "POST /api/v1/records/push HTTP/1.1\r\nHost: x\r\n" + auth +
                                     "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                                     QByteArray::number(body.size()) + "\r\n\r\n" + body
                              << 200;
    }
    void short_answers_come_in_one_record()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        // Replaces every occurrence; only the Authorization line contains it.
        request.replace("TOKEN", token.toUtf8());
        PlainTls tls;
        // TLS 1.2: each record's header names its content in the clear.
        SSL_CTX_set_max_proto_version(tls.context, TLS1_2_VERSION);
        // A plain blocking socket, so reads fail after the one-second receive timeout instead of
        // hanging.
        const int fd = connect_from("127.0.0.1", quint16(QUrl(url).port()));
        QVERIFY(fd >= 0);
        SSL* ssl = SSL_new(tls.context);
        int records = 0;
        // Counts application-data records received over the whole connection. After a TLS 1.2
        // handshake these are only the service's answer.
        SSL_set_msg_callback(ssl, count_records);
        SSL_set_msg_callback_arg(ssl, &records);
        SSL_set_fd(ssl, fd);
        QByteArray in;
        if (SSL_connect(ssl) == 1) {
            std::size_t put = 0;
            // The whole request in one write; how many records it uses on the way out is not
            // counted.
            SSL_write_ex(ssl, request.constData(), std::size_t(request.size()), &put);
            // The whole answer: its header and Content-Length bytes of body.
            for (;;) {
                const qsizetype end = in.indexOf("\r\n\r\n");
                if (end >= 0) {
                    // Searched in a lower-cased copy, whose positions match because lower-casing
                    // keeps the length. For "content-length: 42\r\n", the value starts 16 bytes
                    // after the match and runs to the '\r'.
                    const qsizetype at = in.toLower().indexOf("content-length: ");
                    if (at >= 0 && in.size() - end - 4 >= in.mid(at + 16, in.indexOf('\r', at) - at - 16).toInt())
                        break;
                }
                char piece[4096];
                std::size_t got = 0;
                // Stops on any read failure, for example the one-second timeout when no
                // Content-Length is found.
                if (SSL_read_ex(ssl, piece, sizeof piece, &got) != 1)
                    break;
                in.append(piece, qsizetype(got));
            }
        }
        SSL_free(ssl);
        ::close(fd);
        QVERIFY2(in.startsWith("HTTP/1.1 " + QByteArray::number(status)), in.constData());
        // Header and body must have come in exactly one record.
        QCOMPARE(records, 1);
    }

    // Uploads still arriving count against the token's quota: one whose
    // announced length does not fit what they leave is refused before its
    // body, and a chunked one as soon as it passes it.
    void uploads_in_flight_count_against_the_quota_data()
    {
        QTest::addColumn<bool>("chunked");
        QTest::newRow("announced length") << false;
        QTest::newRow("chunked") << true;
    }
    void uploads_in_flight_count_against_the_quota()
    {
        QFETCH(bool, chunked);
        // A fresh token, so the quota starts empty for each row.
        const QByteArray auth = "Authorization: Bearer " + new_token(data_dir).toUtf8() + "\r\n";
        const QString id = unique_service_id();
        // Builds the request line and common headers; `framing` adds the length or chunked
        // headers, then the blank line and any body.
        const auto push_head = [&](const QByteArray& framing) {
            return "POST /api/v1/" + id.toLatin1() + "/push HTTP/1.1\r\nHost: x\r\n" + auth +
                   "Content-Type: multipart/form-data; boundary=b\r\n" + framing;
        };
        const QByteArray stored = push_body(QByteArray(3000, 's'));
        RawExchange first;
        QVERIFY(first.open(url));
        QCOMPARE(first.exchange(push_head("Content-Length: " + QByteArray::number(stored.size()) + "\r\n\r\n") + stored),
                 200);
        // 3,000 stored and 5 × 4,000 on their way leave 1,576 of the quota.
        std::vector<std::unique_ptr<RawExchange>> arriving;
        for (int i = 0; i < 5; ++i) {
            arriving.push_back(std::make_unique<RawExchange>());
            QVERIFY(arriving.back()->open(url));
            // "100 Continue" means the headers were accepted and the announced 4000 bytes are
            // reserved. No body follows, so all five stay in flight while their objects live.
            QCOMPARE(arriving.back()->exchange(push_head("Content-Length: 4000\r\nExpect: 100-continue\r\n\r\n")), 100);
        }
        RawExchange over;
        QVERIFY(over.open(url));
        const QByteArray content = push_body(QByteArray(3000, 'o'));
        if (chunked) {
            QByteArray framed = "Transfer-Encoding: chunked\r\n\r\n";
            // 500-byte chunks ("1f4" in hex), the last one shorter; the terminating zero chunk is
            // added with the request.
            for (qsizetype at = 0; at < content.size(); at += 500)
                framed += QByteArray::number(content.mid(at, 500).size(), 16) + "\r\n" + content.mid(at, 500) + "\r\n";
            QCOMPARE(over.exchange(push_head(framed + "0\r\n\r\n")), 507);
        } else {
            // Announces a little over 3,000 bytes against the 1,576 left and sends no body, so the
            // 507 must come from the headers alone.
            QCOMPARE(over.exchange(push_head("Content-Length: " + QByteArray::number(content.size()) +
                                             "\r\nExpect: 100-continue\r\n\r\n")),
                     507);
        }
        // What still fits is taken; once the others are gone, so is the rest.
        const QByteArray small = push_body(QByteArray(1000, 'm'));
        RawExchange fits;
        QVERIFY(fits.open(url));
        // About 1,100 bytes still fits under the 1,576 left.
        QCOMPARE(fits.exchange(push_head("Content-Length: " + QByteArray::number(small.size()) + "\r\n\r\n") + small), 200);
        // Closing the five connections gives their reservations back.
        arriving.clear();
        // auth is "Authorization: Bearer ks_...\r\n". Dropping the 15 characters of
        // "Authorization: " and trimming the CRLF leaves the "Bearer ..." value that send()
        // expects.
        const QByteArray bearer_token = auth.mid(15).trimmed();
        // Retried until the service has noticed the closed connections. `content` is already a
        // multipart body, so it is sent as it is.
        QTRY_COMPARE(send("POST", QStringLiteral("/api/v1/%1/push").arg(id), bearer_token,
                          "multipart/form-data; boundary=b", content)
                         .status,
                     200);
    }

    // An upload the service has no file for is answered, not cut off.
    void upload_without_a_file_to_go_to_gets_500()
    {
        const QString data = dir.filePath(QStringLiteral("no-incoming"));
        const QByteArray auth = "Bearer " + new_token(data).toUtf8();
        QProcess broken;
        const QString base = start_service(broken, data, {});
        QVERIFY(!base.isEmpty());
        const QString incoming = data + QStringLiteral("/.incoming");
        // Replaces the staging folder with an empty regular file after the service has started, so
        // it cannot create a staging file for the upload.
        QVERIFY(QDir(incoming).removeRecursively());
        QFile in_the_way(incoming);
        QVERIFY(in_the_way.open(QIODevice::WriteOnly));
        in_the_way.close();
        const Answer a = send("POST", QStringLiteral("/api/v1/p/push"), auth, "multipart/form-data; boundary=b",
                              push_body("archive"), {}, base);
        QCOMPARE(a.status, 500);
        // A 500 with a body shows the request got a real answer, not a closed connection.
        QVERIFY(!a.body.isEmpty());
        broken.terminate();
        broken.waitForFinished(5000);
    }

    // A folder of stored archives that cannot be read fails the request;
    // it never passes for "nothing stored".
    void unreadable_folders_fail_the_request_data()
    {
        QTest::addColumn<bool>("whole_token");
        QTest::newRow("service id folder") << false;
        QTest::newRow("token folder") << true;
    }
    void unreadable_folders_fail_the_request()
    {
        QFETCH(bool, whole_token);
        // A fresh token, so renaming its folder away affects no other test.
        const QString t = new_token(data_dir);
        const QByteArray auth = "Bearer " + t.toUtf8();
        const QString id = unique_service_id();
        QCOMPARE(send("POST", QStringLiteral("/api/v1/%1/push").arg(id), auth, "multipart/form-data; boundary=b",
                      push_body("stored"))
                     .status,
                 200);
        // A file where the folder was: reading it fails with ENOTDIR.
        const QString folder = token_folder(data_dir, t) + (whole_token ? QString() : QLatin1Char('/') + id);
        // The stored folder is moved aside, and an empty file takes its place.
        QVERIFY(QDir().rename(folder, folder + QStringLiteral(".away")));
        QFile in_the_way(folder);
        QVERIFY(in_the_way.open(QIODevice::WriteOnly));
        in_the_way.close();
        // All four routes, writes included, report 500, instead of 404 or an empty list as for an
        // id that has nothing stored.
        QCOMPARE(send("GET", QStringLiteral("/api/v1/%1/info").arg(id), auth).status, 500);
        QCOMPARE(send("GET", QStringLiteral("/api/v1/%1/versions").arg(id), auth).status, 500);
        QCOMPARE(send("GET", QStringLiteral("/api/v1/%1/pull").arg(id), auth).status, 500);
        QCOMPARE(send("POST", QStringLiteral("/api/v1/%1/push").arg(id), auth, "multipart/form-data; boundary=b",
                      push_body("more"))
                     .status,
                 500);
    }
};

KESTRUNE_TEST_MAIN(TestSyncService)
#include "test_sync_service.moc"
