#pragma once

// Helpers for tests that talk to the sync service that
// scripts/services/syncservice.sh starts (variables from
// build/test-env/syncservice.env) or to a private one they start, and a
// small in-process HTTPS server for answers the real service never gives.

#include "sync/sync_request.h"

#include <QAbstractHttpServer>
#include <QFile>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTcpSocket>
#include <QString>
#include <QUuid>
#include <functional>

#include <sys/prctl.h>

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
