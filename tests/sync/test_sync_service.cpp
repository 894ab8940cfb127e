#include "support/test_main.h"
#include "sync/universal_sync_client.h"
#include "sync_fixture.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <memory>

using namespace sync_test;

namespace {

struct Answer {
    int status = 0;
    QByteArray body;
};

}  // namespace

// Runs its own kestrune-sync-service (the built executable) with a small
// upload limit and a fresh data folder, and speaks raw HTTPS to it.
class TestSyncService : public QObject {
    Q_OBJECT

    SyncServer env;
    QTemporaryDir dir;
    QString data_dir;
    QString token;
    QString url;
    QProcess service;
    static constexpr int kLimit = 4096;

    Answer send(const QByteArray& method, const QString& path, const QByteArray& auth,
                const QByteArray& content_type = {}, const QByteArray& body = {})
    {
        QNetworkAccessManager manager;
        QNetworkRequest request(QUrl(url + path));
        if (!auth.isNull())
            request.setRawHeader("Authorization", auth);
        if (!content_type.isNull())
            request.setHeader(QNetworkRequest::ContentTypeHeader, content_type);
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
        QNetworkReply* reply = manager.sendCustomRequest(request, method, body);
        QEventLoop loop;
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(15000, &loop, &QEventLoop::quit);
        loop.exec();
        Answer a;
        a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        a.body = reply->readAll();
        delete reply;
        return a;
    }

    static QByteArray multipart(const QByteArray& boundary, const QByteArray& field, const QByteArray& content)
    {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
               "\"; filename=\"p.zip\"\r\nContent-Type: application/zip\r\n\r\n" + content + "\r\n--" + boundary +
               "--\r\n";
    }

    QByteArray bearer() const { return "Bearer " + token.toUtf8(); }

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
        if (env.binary.isEmpty() || env.cert.isEmpty())
            QSKIP("KESTRUNE_SYNC_SERVICE_BIN is not set: start scripts/services/syncservice.sh");
        QVERIFY(dir.isValid());
        data_dir = dir.filePath(QStringLiteral("data"));

        QProcess add;
        add.start(env.binary, {QStringLiteral("--data"), data_dir, QStringLiteral("--add-token")});
        QVERIFY(add.waitForFinished(10000));
        token = QString::fromLatin1(add.readAllStandardOutput()).trimmed();
        QVERIFY(token.startsWith(QStringLiteral("ks_")));
        // The token file holds the hash, never the token.
        QFile token_file(data_dir + QStringLiteral("/tokens"));
        QVERIFY(token_file.open(QIODevice::ReadOnly));
        const QByteArray tokens = token_file.readAll();
        QVERIFY(!tokens.contains(token.toLatin1()));
        QVERIFY(tokens.contains(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex()));

        QTcpServer probe;
        probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        const quint16 port = probe.serverPort();
        probe.close();
        service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        service.start(env.binary, {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port),
                                   QStringLiteral("--data"), data_dir, QStringLiteral("--cert"), env.cert,
                                   QStringLiteral("--key"), env.key, QStringLiteral("--max-upload"),
                                   QString::number(kLimit)});
        QVERIFY(service.waitForReadyRead(10000));
        url = QStringLiteral("https://127.0.0.1:%1").arg(port);

        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificate(load_certificate(env.cert));
        QSslConfiguration::setDefaultConfiguration(tls);
    }

    void cleanupTestCase()
    {
        if (service.state() != QProcess::NotRunning) {
            service.terminate();
            service.waitForFinished(5000);
        }
    }

    void unlisted_tokens_get_401_data()
    {
        QTest::addColumn<QByteArray>("auth");
        QTest::newRow("no header") << QByteArray();
        QTest::newRow("unknown token") << QByteArray("Bearer ks_unknown");
        QTest::newRow("empty bearer") << QByteArray("Bearer ");
        QTest::newRow("other scheme") << QByteArray("Basic a3M6eA==");
    }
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
        QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("etc.zip"))));
    }

    void dotted_path_never_leaves_the_data_folder()
    {
        // Qt normalises a literal "../" away; what arrives is another route or none.
        const Answer a = send("POST", QStringLiteral("/api/v1/../../x/push"), bearer(), "multipart/form-data; boundary=b",
                              multipart("b", "file", "x"));
        QVERIFY(a.status == 400 || a.status == 404);
        QCOMPARE(files_in(dir.path()).filter(QStringLiteral(".zip")), QStringList());
    }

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
        QCOMPARE(send("GET", QStringLiteral("/api/v1/%1/info").arg(id), bearer()).status, 404);
    }

    void uploads_over_the_limit_get_413()
    {
        const QString id = unique_service_id();
        const QString push = QStringLiteral("/api/v1/%1/push").arg(id);
        QCOMPARE(send("POST", push, bearer(), "multipart/form-data; boundary=b", multipart("b", "file", QByteArray(kLimit + 1, 'z')))
                     .status,
                 413);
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
        QVERIFY(files_in(data_dir).contains(hash + QLatin1Char('/') + id + QStringLiteral(".zip")));
        for (const QString& f : files_in(dir.path()))
            QVERIFY2(!f.contains(token), qPrintable(f));
        const Answer wrong_method = send("GET", QStringLiteral("/api/v1/%1/push").arg(id), bearer());
        QCOMPARE(wrong_method.status, 405);
    }

    void concurrent_pushes_keep_one_complete_archive()
    {
        const QString id = unique_service_id();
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
            threads << QThread::create([&, i] {
                UniversalSyncClient client(url, id);
                client.set_pinned_certificates({{SyncRequest::origin_key(QUrl(url)), certificate_fingerprint(env.cert)}});
                if (client.push_file(token, paths[i], QStringLiteral("p.zip")).ok)
                    ++succeeded;
            });
            threads.last()->start();
        }
        for (QThread* t : threads) {
            QTRY_VERIFY_WITH_TIMEOUT(t->isFinished(), 60000);
            delete t;
        }
        QCOMPARE(succeeded.load(), kPushers);
        const Answer pulled = send("GET", QStringLiteral("/api/v1/%1/pull").arg(id), bearer());
        QCOMPARE(pulled.status, 200);
        QVERIFY(contents.contains(pulled.body));
        const QString folder = data_dir + QLatin1Char('/') +
                               QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
        QCOMPARE(files_in(folder).filter(id), QStringList{id + QStringLiteral(".zip")});
    }
};

KESTRUNE_TEST_MAIN(TestSyncService)
#include "test_sync_service.moc"
