// kestrune-sync-service: the small HTTPS service that keeps profile archives
// for Kestrune's sync dialog.
//
//   kestrune-sync-service --listen 127.0.0.1:8443 --data DIR --cert C --key K
//   kestrune-sync-service --data DIR --add-token      (prints a new token)

#include "syncservice/archive_store.h"
#include "syncservice/sync_service.h"
#include "syncservice/token_file.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <exception>

namespace {

// Prints the message with the program name to stderr and returns 1, so main can return it directly
// as the exit status.
int fail(const QString& text)
{
    std::fprintf(stderr, "kestrune-sync-service: %s\n", text.toLocal8Bit().constData());
    return 1;
}

// Parses the option's value as an integer. It gives false when the value is not a number or is
// below `minimum`: "--keep-versions 0" fails against minimum 1. `out` is written even when it
// fails.
bool read_count(const QCommandLineParser& parser, const QCommandLineOption& option, qint64 minimum, qint64& out)
{
    bool ok = false;
    out = parser.value(option).toLongLong(&ok);
    return ok && out >= minimum;
}

// Every idle connection holds a descriptor; the soft limit is often 1024.
void raise_descriptor_limit()
{
    // The soft limit is raised to the hard limit only. A failure of getrlimit or setrlimit is
    // ignored, and the service then runs with the lower limit.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Archives hold maps, scripts and the encrypted vault: nothing this
    // program creates is for other local users, whatever umask it got.
    ::umask(077);
    // A write to a socket the peer has closed then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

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
    const QCommandLineOption keep_versions({QStringLiteral("keep-versions")},
                                           QStringLiteral("Archives kept per token and service id (default 20)."),
                                           QStringLiteral("n"), QStringLiteral("20"));
    const QCommandLineOption quota({QStringLiteral("quota")},
                                   QStringLiteral("Bytes kept per token, all versions together (default 0: no limit)."),
                                   QStringLiteral("bytes"), QStringLiteral("0"));
    const QCommandLineOption max_connections({QStringLiteral("max-connections")},
                                             QStringLiteral("Open connections at most (default 512); when full, a "
                                                            "newcomer replaces one that has sent nothing yet, or "
                                                            "waits for a slot."),
                                             QStringLiteral("n"), QStringLiteral("512"));
    const QCommandLineOption add_token({QStringLiteral("add-token")},
                                       QStringLiteral("Create a new token, print it and accept it from now on."));
    parser.addOptions({listen, data, cert, key, tokens, max_upload, keep_versions, quota, max_connections, add_token});
    parser.process(app);

    if (!parser.isSet(data))
        return fail(QStringLiteral("--data is required"));
    // Made absolute once here. Without --tokens, the token file defaults to DIR/tokens inside it.
    const QString data_dir = QDir(parser.value(data)).absolutePath();
    const QString token_path = parser.isSet(tokens) ? parser.value(tokens) : QDir(data_dir).filePath(QStringLiteral("tokens"));

    // --add-token returns before any other option is checked, so it needs only --data, not a
    // certificate or a key.
    if (parser.isSet(add_token)) {
        try {
            TokenFile file(token_path);
            std::printf("%s\n", file.add_token().toLatin1().constData());
            return 0;
        } catch (const std::exception& e) {
            return fail(QString::fromUtf8(e.what()));
        }
    }

    // --max-upload and --quota may be 0. The upper bounds on keep-versions and connections keep
    // the int casts further down in range.
    qint64 limit = 0, keep = 0, quota_bytes = 0, connections = 0;
    if (!read_count(parser, max_upload, 0, limit))
        return fail(QStringLiteral("--max-upload needs a number of bytes"));
    if (!read_count(parser, keep_versions, 1, keep) || keep > 100000)
        return fail(QStringLiteral("--keep-versions needs a number from 1"));
    if (!read_count(parser, quota, 0, quota_bytes))
        return fail(QStringLiteral("--quota needs a number of bytes"));
    if (!read_count(parser, max_connections, 1, connections) || connections > 1000000)
        return fail(QStringLiteral("--max-connections needs a number from 1"));
    if (!parser.isSet(cert) || !parser.isSet(key))
        return fail(QStringLiteral("--cert and --key are required: the service speaks HTTPS only"));

    const QString where = parser.value(listen);
    // The last colon separates the port, so "[::1]:8443" gives the host "[::1]", whose brackets
    // are stripped to "::1". colon > 0 rules out an empty host, and a port that does not parse
    // leaves ok false.
    const qsizetype colon = where.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const quint16 port = colon > 0 ? where.mid(colon + 1).toUShort(&ok) : 0;
    QString host = colon > 0 ? where.left(colon) : QString();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    unsigned char address[16];
    const QByteArray host_bytes = host.toLatin1();
    // The host must be a literal IPv4 or IPv6 address, and names are refused. `address` is filled
    // only for this check.
    if (!ok || (inet_pton(AF_INET, host_bytes.constData(), address) != 1 &&
                inet_pton(AF_INET6, host_bytes.constData(), address) != 1))
        return fail(QStringLiteral("--listen needs an IP address and a port, e.g. 127.0.0.1:8443"));

    // Raised before the store, the token file or the listener opens anything.
    raise_descriptor_limit();
    try {
        // Any std::exception from preparing the store, the token file, the TLS setup or listen
        // reaches the catch below and ends the program with status 1.
        ArchiveStore store(data_dir.toStdString(), {int(keep), std::uint64_t(quota_bytes)});
        store.prepare();
        TokenFile token_file(token_path);
        SyncService::Options options;
        options.max_upload = std::uint64_t(limit);
        options.max_connections = int(connections);
        SyncService service(store, token_file, QFile::encodeName(parser.value(cert)).toStdString(),
                            QFile::encodeName(parser.value(key)).toStdString(), options);
        // The port actually bound is printed. With port 0, which toUShort accepts, the system
        // picks the port.
        const unsigned short bound = service.listen(host.toStdString(), port);
        std::printf("kestrune-sync-service: listening on https://%s:%u, data in %s\n", host.toLatin1().constData(),
                    unsigned(bound), data_dir.toLocal8Bit().constData());
        // Flushed so that a process reading stdout sees the line before run() blocks.
        std::fflush(stdout);
        // Blocks while the event loops run. The service stops them itself on SIGINT or SIGTERM,
        // and main then returns 0.
        service.run();
    } catch (const std::exception& e) {
        return fail(QString::fromUtf8(e.what()));
    }
    return 0;
}
