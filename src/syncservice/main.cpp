// kestrune-sync-service: the small HTTPS service that keeps profile archives
// for Kestrune's sync dialog.
//
//   kestrune-sync-service --listen 127.0.0.1:8443 --data DIR --cert C --key K
//   kestrune-sync-service --data DIR --add-token      (prints a new token)

#include "syncservice/sync_service.h"
#include "syncservice/token_file.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTextStream>
#include <cstdio>
#include <exception>

namespace {

int fail(const QString& text)
{
    std::fprintf(stderr, "kestrune-sync-service: %s\n", text.toLocal8Bit().constData());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrune-sync-service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("HTTPS sync service for Kestrune profiles"));
    parser.addHelpOption();
    const QCommandLineOption listen({QStringLiteral("listen")}, QStringLiteral("Address and port (default 127.0.0.1:8443)."),
                                    QStringLiteral("host:port"), QStringLiteral("127.0.0.1:8443"));
    const QCommandLineOption data({QStringLiteral("data")}, QStringLiteral("Folder for the stored archives."),
                                  QStringLiteral("dir"));
    const QCommandLineOption cert({QStringLiteral("cert")}, QStringLiteral("TLS certificate (PEM)."), QStringLiteral("file"));
    const QCommandLineOption key({QStringLiteral("key")}, QStringLiteral("TLS private key (PEM)."), QStringLiteral("file"));
    const QCommandLineOption tokens({QStringLiteral("tokens")},
                                    QStringLiteral("Token hash file (default DIR/tokens)."), QStringLiteral("file"));
    const QCommandLineOption max_upload({QStringLiteral("max-upload")},
                                        QStringLiteral("Largest accepted upload in bytes (default 67108864)."),
                                        QStringLiteral("bytes"), QString::number(SyncService::kDefaultMaxUpload));
    const QCommandLineOption add_token({QStringLiteral("add-token")},
                                       QStringLiteral("Create a new token, print it and accept it from now on."));
    parser.addOptions({listen, data, cert, key, tokens, max_upload, add_token});
    parser.process(app);

    if (!parser.isSet(data))
        return fail(QStringLiteral("--data is required"));
    const QString data_dir = parser.value(data);
    const QString token_path = parser.isSet(tokens) ? parser.value(tokens) : QDir(data_dir).filePath(QStringLiteral("tokens"));

    if (parser.isSet(add_token)) {
        try {
            TokenFile file(token_path);
            std::printf("%s\n", file.add_token().toLatin1().constData());
            return 0;
        } catch (const std::exception& e) {
            return fail(QString::fromUtf8(e.what()));
        }
    }

    bool ok = false;
    const qint64 limit = parser.value(max_upload).toLongLong(&ok);
    if (!ok || limit < 0)
        return fail(QStringLiteral("--max-upload needs a number of bytes"));
    if (!parser.isSet(cert) || !parser.isSet(key))
        return fail(QStringLiteral("--cert and --key are required: the service speaks HTTPS only"));

    const QString where = parser.value(listen);
    const qsizetype colon = where.lastIndexOf(QLatin1Char(':'));
    const quint16 port = colon > 0 ? where.mid(colon + 1).toUShort(&ok) : 0;
    QString host = colon > 0 ? where.left(colon) : QString();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    QHostAddress address;
    if (!ok || !address.setAddress(host))
        return fail(QStringLiteral("--listen needs an IP address and a port, e.g. 127.0.0.1:8443"));

    QFile cert_file(parser.value(cert));
    QFile key_file(parser.value(key));
    if (!cert_file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1: %2").arg(cert_file.fileName(), cert_file.errorString()));
    if (!key_file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read %1: %2").arg(key_file.fileName(), key_file.errorString()));
    const QList<QSslCertificate> chain = QSslCertificate::fromData(cert_file.readAll(), QSsl::Pem);
    const QByteArray key_pem = key_file.readAll();
    QSslKey private_key(key_pem, QSsl::Ec, QSsl::Pem);
    if (private_key.isNull())
        private_key = QSslKey(key_pem, QSsl::Rsa, QSsl::Pem);
    if (chain.isEmpty() || private_key.isNull())
        return fail(QStringLiteral("the certificate or key is not a PEM RSA/EC certificate and key"));
    if (!QDir().mkpath(data_dir))
        return fail(QStringLiteral("cannot create %1").arg(data_dir));

    SyncService service(data_dir, token_path, limit);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(private_key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    service.sslSetup(tls);
    const quint16 bound = service.listen(address, port);
    if (bound == 0)
        return fail(QStringLiteral("cannot listen on %1").arg(where));
    std::printf("kestrune-sync-service: listening on https://%s:%u, data in %s\n", host.toLatin1().constData(),
                unsigned(bound), QDir(data_dir).absolutePath().toLocal8Bit().constData());
    std::fflush(stdout);
    return app.exec();
}
