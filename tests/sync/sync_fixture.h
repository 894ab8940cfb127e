#pragma once

// Helpers for tests that talk to the sync service that
// scripts/services/syncservice.sh starts (variables from
// build/test-env/syncservice.env) or to a private one they start, a slow
// link in front of it, and a small in-process HTTPS server for answers the
// real service never gives.

#include "sync/sync_request.h"

#include <QAbstractHttpServer>
#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <algorithm>
#include <functional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace sync_test {

struct SyncServer {
    QString url;
    QString token;
    QString cert;
    QString key;
    QString other_cert;
    QString other_key;
    QString data_dir;
    QString binary;

    bool available() const { return !url.isEmpty() && !token.isEmpty() && !cert.isEmpty(); }

    static SyncServer from_env()
    {
        SyncServer s;
        s.url = qEnvironmentVariable("KESTRUNE_SYNC_URL");
        s.token = qEnvironmentVariable("KESTRUNE_SYNC_TOKEN");
        s.cert = qEnvironmentVariable("KESTRUNE_SYNC_CERT");
        s.key = qEnvironmentVariable("KESTRUNE_SYNC_KEY");
        s.other_cert = qEnvironmentVariable("KESTRUNE_SYNC_OTHER_CERT");
        s.other_key = qEnvironmentVariable("KESTRUNE_SYNC_OTHER_KEY");
        s.data_dir = qEnvironmentVariable("KESTRUNE_SYNC_DATA");
        s.binary = qEnvironmentVariable("KESTRUNE_SYNC_SERVICE_BIN");
        return s;
    }

    QString origin() const { return SyncRequest::origin_key(QUrl(url)); }

    // A token the running service accepts from now on, with nothing stored under it.
    QString fresh_token() const
    {
        QProcess p;
        p.start(binary, {QStringLiteral("--data"), data_dir, QStringLiteral("--add-token")});
        p.waitForFinished(10000);
        return QString::fromLatin1(p.readAllStandardOutput()).trimmed();
    }
};

// Starts the built service on a free port of 127.0.0.1 with the test
// certificate, serving `data`; its base address, or empty when it did not
// come up. It ends with the QProcess, or with the test process.
inline QString start_service(QProcess& process, const SyncServer& env, const QString& data, const QStringList& extra)
{
    QTcpServer probe;
    probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    const quint16 port = probe.serverPort();
    probe.close();
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Should the test die without cleaning up, its services go with it
    // instead of holding the test runner's output open.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process.start(env.binary, QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port),
                                          QStringLiteral("--data"), data, QStringLiteral("--cert"), env.cert,
                                          QStringLiteral("--key"), env.key} +
                                  extra);
    if (!process.waitForReadyRead(10000))
        return {};
    return QStringLiteral("https://127.0.0.1:%1").arg(port);
}

// A TCP relay on 127.0.0.1, in a thread of its own, in front of a port of
// 127.0.0.1: it moves at most `bytes_per_second` each way, and nothing more
// once `stall_after` bytes (counted both ways) went through. Towards the
// client it takes small segments into a small window, so the client's own
// kernel cannot swallow megabytes of an upload that have not crossed yet.
class ThrottlingProxy {
public:
    ThrottlingProxy(quint16 target_port, qint64 bytes_per_second, qint64 stall_after = -1)
        : relay_(new Relay(target_port, bytes_per_second, stall_after))
    {
        thread_.start();
        relay_->moveToThread(&thread_);
        QMetaObject::invokeMethod(relay_, [this] { port_ = relay_->listen(); }, Qt::BlockingQueuedConnection);
    }
    ~ThrottlingProxy()
    {
        QMetaObject::invokeMethod(relay_, [this] { delete relay_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    ThrottlingProxy(const ThrottlingProxy&) = delete;
    ThrottlingProxy& operator=(const ThrottlingProxy&) = delete;

    QString url() const { return QStringLiteral("https://127.0.0.1:%1").arg(port_); }

private:
    class Relay : public QObject {
    public:
        Relay(quint16 target, qint64 rate, qint64 stall_after) : target_(target), rate_(rate), stall_after_(stall_after) {}

        quint16 listen()
        {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int mss = 1400;
            const int window = 32 * 1024;
            ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                ::close(fd);
                return 0;
            }
            server_ = new QTcpServer(this);
            server_->setSocketDescriptor(fd);
            connect(server_, &QTcpServer::newConnection, this, [this] { accept(); });
            auto* tick = new QTimer(this);
            connect(tick, &QTimer::timeout, this, [this] { move(); });
            tick->start(10);
            return ntohs(address.sin_port);
        }

    private:
        struct Pair {
            QPointer<QTcpSocket> client;
            QPointer<QTcpSocket> upstream;
        };

        void accept()
        {
            while (QTcpSocket* client = server_->nextPendingConnection()) {
                client->setParent(this);
                client->setReadBufferSize(16 * 1024);
                auto* upstream = new QTcpSocket(this);
                upstream->setReadBufferSize(16 * 1024);
                upstream->connectToHost(QHostAddress(QStringLiteral("127.0.0.1")), target_);
                pairs_.push_back({client, upstream});
            }
        }

        // One tick's share each way: 100 ticks a second.
        void move()
        {
            for (Pair& p : pairs_) {
                if (!p.client || !p.upstream || p.upstream->state() != QAbstractSocket::ConnectedState)
                    continue;
                shift(*p.client, *p.upstream);
                shift(*p.upstream, *p.client);
                if (p.client->state() != QAbstractSocket::ConnectedState && !p.client->bytesAvailable())
                    p.upstream->disconnectFromHost();
                else if (p.upstream->state() != QAbstractSocket::ConnectedState && !p.upstream->bytesAvailable())
                    p.client->disconnectFromHost();
            }
        }

        void shift(QTcpSocket& from, QTcpSocket& to)
        {
            qint64 budget = rate_ / 100;
            if (stall_after_ >= 0)
                budget = std::min(budget, stall_after_ - moved_);
            if (budget <= 0)
                return;
            const QByteArray piece = from.read(budget);
            to.write(piece);
            moved_ += piece.size();
        }

        quint16 target_;
        qint64 rate_;
        qint64 stall_after_;
        qint64 moved_ = 0;
        QTcpServer* server_ = nullptr;
        std::vector<Pair> pairs_;
    };

    QThread thread_;
    Relay* relay_;
    quint16 port_ = 0;
};

inline QSslCertificate load_certificate(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QSslCertificate();
    return QSslCertificate(f.readAll(), QSsl::Pem);
}

inline QString certificate_fingerprint(const QString& path)
{
    return SyncRequest::fingerprint(load_certificate(path));
}

inline QString unique_service_id()
{
    return QStringLiteral("t_") + QUuid::createUuid().toString(QUuid::Id128);
}

// An HTTPS server in the test process; `answer` writes a response, or
// nothing at all to leave the client waiting.
class StubServer : public QAbstractHttpServer {
public:
    using Answer = std::function<void(const QHttpServerRequest&, QHttpServerResponder&)>;

    StubServer(const QString& cert_path, const QString& key_path)
    {
        QFile c(cert_path), k(key_path);
        c.open(QIODevice::ReadOnly);
        k.open(QIODevice::ReadOnly);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(c.readAll(), QSsl::Pem));
        tls.setPrivateKey(QSslKey(k.readAll(), QSsl::Ec, QSsl::Pem));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        sslSetup(tls);
        port = listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    }

    QString url() const { return QStringLiteral("https://127.0.0.1:%1").arg(port); }

    Answer answer;
    // When set, answers by writing bytes to the connection itself.
    std::function<void(QTcpSocket*)> raw;
    QStringList paths;  // every request path that arrived
    quint16 port = 0;

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        paths << request.url().path();
        if (raw) {
            raw(socket);
            return true;
        }
        if (!answer)
            return true;  // never answers
        QHttpServerResponder responder = makeResponder(request, socket);
        answer(request, responder);
        return true;
    }
    void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}
};

}  // namespace sync_test
