/*
 * Tests UniversalSyncClient against three kinds of server: the shared sync service named by the
 * environment, a private instance that initTestCase starts with an upload limit, and in-process
 * StubServers that send hand-made replies. Every test against a real service takes a fresh
 * unique_service_id, so no test sees another test's stored data. Clients trust a service only
 * through a pinned fingerprint of the test certificate. Slow-link cases go through
 * ThrottlingProxy. The message texts compared here are the client's exact wording, so changing
 * them breaks these tests.
 */
#include "support/test_main.h"
#include "sync/universal_sync_client.h"
#include "sync_fixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

using namespace sync_test;

class TestSyncClient : public QObject {
    Q_OBJECT

    SyncServer server;
    // Holds the files write_file creates; it is removed together with the test object.
    QTemporaryDir dir;
    // A service of this test's own, its data in memory (nothing waits on a
    // disk flush), taking uploads up to kPrivateLimit.
    std::unique_ptr<QTemporaryDir> private_data;
    // The private service process; cleanupTestCase stops it.
    QProcess private_service;
    QString private_url;
    QString private_token;
    // 8 MiB. refused_upload_reads_as_too_large sends 1 MiB more and expects "8.00 MB" in the
    // message.
    static constexpr qint64 kPrivateLimit = 8 * 1024 * 1024;

    // Pins the shared certificate to the origin of server.url even when another url is passed, so
    // a different url is only trusted if it has that same origin.
    UniversalSyncClient trusting_client(const QString& service_id, const QString& url = QString()) const
    {
        UniversalSyncClient client(url.isEmpty() ? server.url : url, service_id);
        client.set_pinned_certificates({{server.origin(), certificate_fingerprint(server.cert)}});
        return client;
    }

    // Pins the test certificate to the origin of whichever base is used. A ThrottlingProxy url
    // relays TLS and so presents the service's own certificate, which therefore passes the pin.
    UniversalSyncClient private_client(const QString& service_id, const QString& url = QString()) const
    {
        const QString base = url.isEmpty() ? private_url : url;
        UniversalSyncClient client(base, service_id);
        client.set_pinned_certificates({{SyncRequest::origin_key(QUrl(base)), certificate_fingerprint(server.cert)}});
        return client;
    }

    static QByteArray random_bytes(qsizetype size)
    {
        // Rounds up to whole 32-bit words: a size of 5 gives 2 words (8 bytes filled), of which 5
        // bytes are kept. The fixed seed 7 makes the content the same on every run.
        std::vector<quint32> words(std::size_t(size + 3) / 4);
        QRandomGenerator(7).fillRange(words.data(), qsizetype(words.size()));
        return QByteArray(reinterpret_cast<const char*>(words.data()), size);
    }

    QString write_file(const QString& name, const QByteArray& content) const
    {
        // Each call overwrites any file of the same name in dir, so tests can reuse names like
        // big.zip.
        const QString path = dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return path;
    }

private Q_SLOTS:
    void initTestCase()
    {
        server = SyncServer::from_env();
        // QSKIP in initTestCase skips every test of the class, so nothing runs without the shared
        // service.
        if (!server.available())
            QSKIP("KESTRUNE_SYNC_URL is not set: start scripts/services/syncservice.sh");
        QVERIFY(dir.isValid());
        // /dev/shm keeps the private service's data in memory where it exists and is writable;
        // otherwise the system temp dir is used.
        const QString memory = QStringLiteral("/dev/shm");
        private_data = std::make_unique<QTemporaryDir>(
            (QFileInfo(memory).isWritable() ? memory : QDir::tempPath()) + QStringLiteral("/kestrune-sync-XXXXXX"));
        QVERIFY(private_data->isValid());
        QProcess add;
        // The token is created before the service starts, against the same data directory the
        // service will then serve.
        add.start(server.binary, {QStringLiteral("--data"), private_data->path(), QStringLiteral("--add-token")});
        QVERIFY(add.waitForFinished(10000));
        private_token = QString::fromLatin1(add.readAllStandardOutput()).trimmed();
        // --max-upload caps the private service at kPrivateLimit; start_service returns an empty
        // string if the process never printed anything.
        private_url = start_service(private_service, server, private_data->path(),
                                    {QStringLiteral("--max-upload"), QString::number(kPrivateLimit)});
        QVERIFY(!private_url.isEmpty());
    }

    void cleanupTestCase()
    {
        // Terminates the service and gives it up to five seconds to exit.
        if (private_service.state() != QProcess::NotRunning) {
            private_service.terminate();
            private_service.waitForFinished(5000);
        }
    }

    void round_trip_with_cyrillic_names()
    {
        // A new service id has nothing stored, so the first get_info succeeds but carries no data.
        const UniversalSyncClient client = trusting_client(unique_service_id());
        SyncInfoResult info = client.get_info(server.token);
        QVERIFY(info.ok);
        QVERIFY(!info.data);
        QCOMPARE(info.message, QStringLiteral("На сервере пока нет сохраненных данных."));

        QByteArray content("PK\x03\x04 архив профиля ");
        content += QByteArray(100000, '\x7f');
        // A Cyrillic local file name and a quote mark in the upload name check that both names
        // pass through unmangled.
        const QString path = write_file(QStringLiteral("Офис на Ленина.zip"), content);
        const SyncPushResult push = client.push_file(server.token, path, QStringLiteral("Офис \"Ленина\".zip"));
        QVERIFY2(push.ok, qPrintable(push.message));
        QCOMPARE(push.message, QStringLiteral("Успешно выгружено."));

        info = client.get_info(server.token);
        QVERIFY(info.ok);
        QCOMPARE(info.message, QStringLiteral("ОК"));
        QVERIFY(info.data && info.data->is_object());
        // The reported size must equal exactly the bytes sent: the short prefix plus 100000 filler
        // bytes.
        QCOMPARE((*info.data)["size"].get<qint64>(), content.size());
        const QDateTime when = QDateTime::fromString(
            QString::fromStdString((*info.data)["updated_at"].get<std::string>()), Qt::ISODate);
        QVERIFY(when.isValid());
        // updated_at must parse as an ISO time in UTC within two minutes of now, which leaves room
        // for some clock drift.
        QCOMPARE(when.timeSpec(), Qt::UTC);
        QVERIFY(qAbs(when.secsTo(QDateTime::currentDateTimeUtc())) < 120);

        const SyncPullResult pull = client.pull_file(server.token);
        QCOMPARE(pull.message, QStringLiteral("Успешно скачано."));
        QVERIFY(pull.content);
        QCOMPARE(*pull.content, content);
    }

    void empty_archive_pulls_as_empty_bytes()
    {
        const UniversalSyncClient client = trusting_client(unique_service_id());
        // A zero-byte upload must come back as present but empty content, not as missing content.
        QVERIFY(client.push_file(server.token, write_file(QStringLiteral("empty.zip"), {}), QStringLiteral("e.zip")).ok);
        const SyncPullResult pull = client.pull_file(server.token);
        QVERIFY(pull.content);
        QVERIFY(pull.content->isEmpty());
    }

    void pull_of_nothing_is_an_error()
    {
        // Nothing is stored under a fresh id, so the pull fails with a 404 message and no content.
        const SyncPullResult pull = trusting_client(unique_service_id()).pull_file(server.token);
        QVERIFY(!pull.content);
        QVERIFY2(pull.message.startsWith(QStringLiteral("Ошибка 404: ")), qPrintable(pull.message));
    }

    void wrong_token_is_refused_data()
    {
        QTest::addColumn<QString>("token");
        QTest::newRow("unknown") << QStringLiteral("ks_not-a-token");
        QTest::newRow("empty") << QString();
        // A token with one extra character checks that the service compares the whole token, not
        // just a prefix.
        QTest::newRow("one character longer") << server.token + QStringLiteral("x");
    }
    void wrong_token_is_refused()
    {
        QFETCH(QString, token);
        const UniversalSyncClient client = trusting_client(unique_service_id());
        const SyncInfoResult info = client.get_info(token);
        QVERIFY(!info.ok);
        QVERIFY(!info.data);
        QVERIFY2(info.message.startsWith(QStringLiteral("Ошибка 401: ")), qPrintable(info.message));
        // The token is checked on each of the three calls, not only on info.
        const SyncPushResult push = client.push_file(token, write_file(QStringLiteral("a.zip"), "x"), QStringLiteral("a.zip"));
        QVERIFY(!push.ok);
        QVERIFY(push.message.startsWith(QStringLiteral("Ошибка 401: ")));
        const SyncPullResult pull = client.pull_file(token);
        QVERIFY(!pull.content);
        QVERIFY(pull.message.startsWith(QStringLiteral("Ошибка 401: ")));
    }

    void trailing_slashes_are_stripped_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("none") << QString();
        QTest::newRow("one") << QStringLiteral("/");
        QTest::newRow("three") << QStringLiteral("///");
    }
    void trailing_slashes_are_stripped()
    {
        QFETCH(QString, suffix);
        StubServer stub(server.cert, server.key);
        stub.answer = [](const QHttpServerRequest&, QHttpServerResponder& r) { r.write(QByteArray("{}"), "application/json"); };
        // Trailing slashes must go while the /base path stays. Requests must then go to base plus
        // /api/v1/<id>/info and /pull, in that order.
        UniversalSyncClient client(stub.url() + QStringLiteral("/base") + suffix, QStringLiteral("svc"));
        client.set_pinned_certificates({{SyncRequest::origin_key(QUrl(stub.url())), certificate_fingerprint(server.cert)}});
        QCOMPARE(client.server_url, stub.url() + QStringLiteral("/base"));
        QVERIFY(client.get_info(server.token).ok);
        client.pull_file(server.token);
        QCOMPARE(stub.paths, QStringList({QStringLiteral("/base/api/v1/svc/info"), QStringLiteral("/base/api/v1/svc/pull")}));
    }

    void bearer_header_carries_the_token_unchanged()
    {
        StubServer stub(server.cert, server.key);
        QByteArray seen;
        stub.answer = [&seen](const QHttpServerRequest& req, QHttpServerResponder& r) {
            seen = req.value("authorization");
            r.write(QByteArray("{}"), "application/json");
        };
        UniversalSyncClient client(stub.url(), QStringLiteral("svc"));
        client.set_pinned_certificates({{SyncRequest::origin_key(QUrl(stub.url())), certificate_fingerprint(server.cert)}});
        // A non-ASCII token must be sent byte for byte as UTF-8 after "Bearer ".
        client.get_info(QStringLiteral("ks_Токен"));
        QCOMPARE(QString::fromUtf8(seen), QStringLiteral("Bearer ks_Токен"));
    }

    void non_json_info_is_a_network_error()
    {
        StubServer stub(server.cert, server.key);
        stub.answer = [](const QHttpServerRequest&, QHttpServerResponder& r) {
            r.write(QByteArray("<html>portal</html>"), "text/html");
        };
        // The stub answers on every path, so the default service id is enough here.
        UniversalSyncClient client(stub.url());
        client.set_pinned_certificates({{SyncRequest::origin_key(QUrl(stub.url())), certificate_fingerprint(server.cert)}});
        const SyncInfoResult info = client.get_info(server.token);
        QVERIFY(!info.ok);
        QVERIFY(!info.data);
        // A 200 reply that is not JSON is reported as a network error, not as a server status
        // error.
        QVERIFY2(info.message.startsWith(QStringLiteral("Ошибка сети: ")), qPrintable(info.message));
    }

    void missing_file_sends_nothing()
    {
        StubServer stub(server.cert, server.key);
        stub.answer = [](const QHttpServerRequest&, QHttpServerResponder& r) { r.write(QByteArray("{}"), "application/json"); };
        UniversalSyncClient client(stub.url());
        client.set_pinned_certificates({{SyncRequest::origin_key(QUrl(stub.url())), certificate_fingerprint(server.cert)}});
        const SyncPushResult push = client.push_file(server.token, dir.filePath(QStringLiteral("нет такого.zip")),
                                                     QStringLiteral("x.zip"));
        QVERIFY(!push.ok);
        QVERIFY2(push.message.startsWith(QStringLiteral("Ошибка сети: ")), qPrintable(push.message));
        // The short wait gives any stray request time to reach the stub before the test checks
        // that none arrived.
        QTest::qWait(200);
        QVERIFY(stub.paths.isEmpty());
    }

    void untrusted_certificate_is_refused()
    {
        // Without a pin, the client refuses the test certificate and reports its fingerprint, both
        // in the message and in untrusted_fingerprint.
        const UniversalSyncClient client(server.url, unique_service_id());
        const QString fp = certificate_fingerprint(server.cert);
        const SyncInfoResult info = client.get_info(server.token);
        QVERIFY(!info.ok);
        QVERIFY(info.message.startsWith(QStringLiteral("Ошибка сети: ")));
        QVERIFY2(info.message.contains(fp), qPrintable(info.message));
        QCOMPARE(info.untrusted_fingerprint, fp);
        // The refusal also holds for pull.
        QVERIFY(!client.pull_file(server.token).content);
    }

    void changed_certificate_is_refused()
    {
        UniversalSyncClient client(server.url, unique_service_id());
        // Pinning a different certificate makes the presented one count as changed. The
        // fingerprint reported back is the one actually presented.
        client.set_pinned_certificates({{server.origin(), certificate_fingerprint(server.other_cert)}});
        const SyncInfoResult info = client.get_info(server.token);
        QVERIFY(!info.ok);
        QVERIFY2(info.message.contains(QStringLiteral("изменился")), qPrintable(info.message));
        QCOMPARE(info.untrusted_fingerprint, certificate_fingerprint(server.cert));
    }

    void only_https_is_used()
    {
        StubServer stub(server.cert, server.key);
        // The stub speaks only TLS, but the http url must be refused before any connection is
        // made, so no path is ever recorded.
        UniversalSyncClient client(QStringLiteral("http://127.0.0.1:%1").arg(stub.port));
        const SyncInfoResult info = client.get_info(server.token);
        QVERIFY(!info.ok);
        QCOMPARE(info.message, QStringLiteral("Ошибка сети: Разрешены только адреса https://"));
        QTest::qWait(100);
        QVERIFY(stub.paths.isEmpty());
    }

    void redirect_stays_within_the_origin_data()
    {
        QTest::addColumn<bool>("same_origin");
        QTest::newRow("same origin, followed") << true;
        QTest::newRow("other port, refused") << false;
    }
    void redirect_stays_within_the_origin()
    {
        QFETCH(bool, same_origin);
        StubServer target(server.cert, server.key);
        target.answer = [](const QHttpServerRequest&, QHttpServerResponder& r) { r.write(QByteArray("{\"size\": 1}"), "application/json"); };
        StubServer stub(server.cert, server.key);
        const QString pin = certificate_fingerprint(server.cert);
        // For the same origin, a relative Location points back at the stub itself. Otherwise it
        // points at a second stub on another port; both are pinned, so only the origin rule can
        // refuse it.
        const QByteArray location = same_origin ? QByteArray("/moved/api/v1/network_map/info")
                                                : (target.url() + QStringLiteral("/api/v1/network_map/info")).toUtf8();
        stub.answer = [location](const QHttpServerRequest& req, QHttpServerResponder& r) {
            // Paths under /moved answer with size 2, so reading size 2 proves the redirect was
            // followed.
            if (req.url().path().startsWith(QLatin1String("/moved")))
                r.write(QByteArray("{\"size\": 2}"), "application/json");
            else
                r.write({{"Location", location}}, QHttpServerResponder::StatusCode::Found);
        };
        UniversalSyncClient client(stub.url());
        client.set_pinned_certificates({{SyncRequest::origin_key(QUrl(stub.url())), pin},
                                        {SyncRequest::origin_key(QUrl(target.url())), pin}});
        const SyncInfoResult info = client.get_info(server.token);
        if (same_origin) {
            QVERIFY2(info.ok, qPrintable(info.message));
            QCOMPARE((*info.data)["size"].get<int>(), 2);
        } else {
            QVERIFY(!info.ok);
            QVERIFY2(info.message.startsWith(QStringLiteral("Ошибка сети: ")), qPrintable(info.message));
            // The second stub recorded no request, so the client refused before following the
            // redirect.
            QVERIFY(target.paths.isEmpty());
        }
    }

    void silent_service_times_out()
    {
        StubServer stub(server.cert, server.key);  // never answers
        UniversalSyncClient client(stub.url());
        client.set_pinned_certificates({{SyncRequest::origin_key(QUrl(stub.url())), certificate_fingerprint(server.cert)}});
        QElapsedTimer clock;
        clock.start();
        const SyncInfoResult info = client.get_info(server.token);
        const qint64 elapsed = clock.elapsed();
        QVERIFY(!info.ok);
        QVERIFY2(info.message.startsWith(QStringLiteral("Ошибка сети: ")), qPrintable(info.message));
        // The call must fail no sooner than 9.5 s and within 20 s, which pins the client's default
        // timeout into that window.
        QVERIFY2(elapsed >= 9500 && elapsed < 20000, qPrintable(QString::number(elapsed)));
    }

    void refused_connection_is_a_network_error()
    {
        QString url;
        {
            StubServer gone(server.cert, server.key);
            url = gone.url();
        }
        const SyncPullResult pull = UniversalSyncClient(url).pull_file(server.token);
        QVERIFY(!pull.content);
        QVERIFY2(pull.message.startsWith(QStringLiteral("Ошибка сети: ")), qPrintable(pull.message));
    }
    void reply_cut_after_its_status_is_a_network_error()
    {
        StubServer stub(server.cert, server.key);
        stub.raw = [](QTcpSocket* socket) {
            // Content-Length promises 100000 bytes, but only a few arrive before the close, so the
            // reply is cut off after a 200 status.
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 100000\r\n\r\nPK\x03\x04 only a start");
            socket->flush();
            socket->disconnectFromHost();
        };
        UniversalSyncClient client(stub.url());
        client.set_pinned_certificates({{SyncRequest::origin_key(QUrl(stub.url())), certificate_fingerprint(server.cert)}});
        const SyncPullResult pull = client.pull_file(server.token);
        QVERIFY(!pull.content);
        QVERIFY2(pull.message.startsWith(QStringLiteral("Ошибка сети: ")), qPrintable(pull.message));
        const QString target = dir.filePath(QStringLiteral("cut.zip"));
        const SyncDownloadResult download = client.pull_to_file(server.token, target);
        QVERIFY(!download.ok);
        QVERIFY2(download.message.startsWith(QStringLiteral("Ошибка сети: ")), qPrintable(download.message));
        // A cut download must leave no partial file at the target.
        QVERIFY(!QFileInfo::exists(target));
    }

    void pull_past_the_limit_is_refused_data()
    {
        QTest::addColumn<bool>("announced");
        QTest::newRow("announced length") << true;
        QTest::newRow("chunked") << false;
    }
    void pull_past_the_limit_is_refused()
    {
        QFETCH(bool, announced);
        StubServer stub(server.cert, server.key);
        // Both modes send 300000 bytes. Chunked mode sends 30 chunks of 10000 (hex 2710), so the
        // size cannot be read from the headers.
        stub.raw = [announced](QTcpSocket* socket) {
            const QByteArray body(300000, 'z');
            if (announced) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            } else {
                socket->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                for (int i = 0; i < 30; ++i)
                    socket->write(QByteArray::number(10000, 16) + "\r\n" + body.left(10000) + "\r\n");
                socket->write("0\r\n\r\n");
            }
            socket->flush();
        };
        UniversalSyncClient client(stub.url());
        client.set_pinned_certificates({{SyncRequest::origin_key(QUrl(stub.url())), certificate_fingerprint(server.cert)}});
        const QString target = dir.filePath(QStringLiteral("big.zip"));
        // A 100000-byte limit must stop both forms. The same reply with a 300000 limit succeeds,
        // so a body that exactly fits the limit is accepted.
        const SyncDownloadResult download = client.pull_to_file(server.token, target, {}, 100000);
        QVERIFY(!download.ok);
        QVERIFY2(download.message.startsWith(QStringLiteral("Ошибка сети: ")), qPrintable(download.message));
        QVERIFY(!QFileInfo::exists(target));
        QVERIFY(client.pull_to_file(server.token, target, {}, 300000).ok);
        QCOMPARE(QFileInfo(target).size(), 300000);
    }

    void push_names_the_profile()
    {
        const UniversalSyncClient client = trusting_client(unique_service_id());
        // Guillemets and a percent sign check that the profile name survives encoding, both in
        // info and in the versions list.
        const QString name = QStringLiteral("Офис «Ленина» 100%");
        const SyncPushResult push = client.push_file(server.token, write_file(QStringLiteral("named.zip"), "named"),
                                                     QStringLiteral("n.zip"), {}, name);
        QVERIFY2(push.ok, qPrintable(push.message));
        const SyncInfoResult info = client.get_info(server.token);
        QVERIFY(info.data);
        QCOMPARE(QString::fromStdString((*info.data)["profile"].get<std::string>()), name);
        // value(0) yields an empty entry if no versions come back, so the compare fails instead of
        // reading out of range.
        QCOMPARE(client.get_versions(server.token).versions.value(0).profile, name);
    }

    // A pinned origin takes only its pinned certificate, also one that the
    // system's trust store would accept.
    void pin_holds_against_what_the_system_trusts_data()
    {
        QTest::addColumn<QString>("pinned");  // certificate file whose fingerprint is pinned; empty: no pin
        QTest::addColumn<bool>("accepted");
        // The system is made to trust the other certificate. With no pin it passes, pinned to
        // itself it passes, and pinned to the shared certificate it is refused despite the
        // system's trust.
        QTest::newRow("no pin") << QString() << true;
        QTest::newRow("pinned to the one presented") << server.other_cert << true;
        QTest::newRow("pinned to another") << server.cert << false;
    }
    void pin_holds_against_what_the_system_trusts()
    {
        QFETCH(QString, pinned);
        QFETCH(bool, accepted);
        const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
        // The scope guard restores the default TLS configuration even when a check below returns
        // early.
        const auto restore = qScopeGuard([&saved] { QSslConfiguration::setDefaultConfiguration(saved); });
        QSslConfiguration trusting = saved;
        trusting.addCaCertificate(load_certificate(server.other_cert));
        QSslConfiguration::setDefaultConfiguration(trusting);

        StubServer stub(server.other_cert, server.other_key);
        stub.answer = [](const QHttpServerRequest&, QHttpServerResponder& r) { r.write(QByteArray("{}"), "application/json"); };
        UniversalSyncClient client(stub.url());
        if (!pinned.isEmpty())
            client.set_pinned_certificates({{SyncRequest::origin_key(QUrl(stub.url())), certificate_fingerprint(pinned)}});
        const SyncInfoResult info = client.get_info(server.token);
        QCOMPARE(info.ok, accepted);
        if (accepted)
            return;
        QVERIFY2(info.message.contains(QStringLiteral("изменился")), qPrintable(info.message));
        QCOMPARE(info.untrusted_fingerprint, certificate_fingerprint(server.other_cert));
        QVERIFY(stub.paths.isEmpty());  // the token never went out
    }

    void replies_are_bounded_data()
    {
        QTest::addColumn<QByteArray>("call");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");  // how the message starts
        QTest::newRow("info, long error") << QByteArray("info") << 500 << QStringLiteral("Ошибка 500: xxxx");
        QTest::newRow("push, long error") << QByteArray("push") << 500 << QStringLiteral("Ошибка 500: xxxx");
        QTest::newRow("pull, long error") << QByteArray("pull") << 503 << QStringLiteral("Ошибка 503: xxxx");
        QTest::newRow("info, long document") << QByteArray("info") << 200 << QStringLiteral("Ошибка сети: ");
        QTest::newRow("push, long document") << QByteArray("push") << 200 << QStringLiteral("Ошибка сети: ");
    }
    void replies_are_bounded()
    {
        QFETCH(QByteArray, call);
        QFETCH(int, status);
        QFETCH(QString, message);
        // Every body is over 1 MiB. For 200 replies it is wrapped in JSON, so the document is
        // valid but oversized.
        const QByteArray body = status == 200 ? "{\"size\": 1, \"pad\": \"" + QByteArray(1 << 20, 'x') + "\"}"
                                              : QByteArray(1 << 20, 'x');
        StubServer stub(server.cert, server.key);
        stub.raw = [status, body](QTcpSocket* socket) {
            socket->write("HTTP/1.1 " + QByteArray::number(status) + " Whatever\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        };
        UniversalSyncClient client(stub.url());
        client.set_pinned_certificates({{SyncRequest::origin_key(QUrl(stub.url())), certificate_fingerprint(server.cert)}});
        // Short timeouts keep the test quick if the client stops reading the long body.
        client.set_timeouts(5000, 5000);
        QString text;
        if (call == "info") {
            const SyncInfoResult r = client.get_info(server.token);
            QVERIFY(!r.ok);
            text = r.message;
        } else if (call == "push") {
            const SyncPushResult r = client.push_file(server.token, write_file(QStringLiteral("b.zip"), "b"), QStringLiteral("b.zip"));
            QVERIFY(!r.ok);
            text = r.message;
        } else {
            const SyncPullResult r = client.pull_file(server.token);
            QVERIFY(!r.content);
            text = r.message;
        }
        QVERIFY2(text.startsWith(message), qPrintable(text.left(200)));
        // Error messages may quote the body, but must stay under 4200 characters however large the
        // body is.
        QVERIFY2(text.size() < 4200, qPrintable(QString::number(text.size())));
    }

    // Over a slow link a transfer takes longer than the limit, yet goes on
    // while bytes move; a link that stops moving fails after the limit.
    void slow_link_is_cut_only_when_it_stops_data()
    {
        QTest::addColumn<bool>("push");
        QTest::addColumn<qint64>("stall_after");  // bytes through the link before it stops; -1: never
        QTest::newRow("push, moving") << true << qint64(-1);
        QTest::newRow("pull, moving") << false << qint64(-1);
        QTest::newRow("pull, stopping") << false << qint64(300000);
    }
    void slow_link_is_cut_only_when_it_stops()
    {
        QFETCH(bool, push);
        QFETCH(qint64, stall_after);
        constexpr int kLimitMs = 2000;
        constexpr qint64 kRate = 1024 * 1024;  // a second
        // At 1 MiB a second, 4 MiB takes about four seconds, twice the 2 s limit. A whole-transfer
        // timeout would therefore fail the moving rows; only an inactivity timeout lets them pass.
        const QByteArray content = random_bytes(4 * kRate);  // twice the limit at least
        const QString path = write_file(QStringLiteral("slow.zip"), content);
        const QString id = unique_service_id();
        // A pull needs content already stored, so it is uploaded straight to the private service,
        // bypassing the proxy.
        if (!push) {
            const SyncPushResult stored = private_client(id).push_file(private_token, path, QStringLiteral("s.zip"));
            QVERIFY2(stored.ok, qPrintable(stored.message));
        }

        // The proxy forwards to the private service's port. In the stopping row it lets 300000
        // bytes through in total, then nothing more.
        ThrottlingProxy link(quint16(QUrl(private_url).port()), kRate, stall_after);
        UniversalSyncClient client = private_client(id, link.url());
        client.set_timeouts(kLimitMs, kLimitMs);
        QList<std::pair<qint64, qint64>> progress;
        client.set_progress([&progress](qint64 done, qint64 total) { progress << std::pair{done, total}; });
        bool ok = false;
        QString message;
        if (push) {
            const SyncPushResult r = client.push_file(private_token, path, QStringLiteral("s.zip"));
            ok = r.ok;
            message = r.message;
        } else {
            const SyncDownloadResult r = client.pull_to_file(private_token, dir.filePath(QStringLiteral("slow-in.zip")));
            ok = r.ok;
            message = r.message;
        }
        if (stall_after >= 0) {
            QVERIFY(!ok);
            // The stopping row must fail with an idle-time message that names the 2 s of kLimitMs.
            QVERIFY2(message.contains(QStringLiteral("2 с без обмена данными")), qPrintable(message));
            return;
        }
        QVERIFY2(ok, qPrintable(message));
        // At least three progress reports, ending with done equal to total, show that progress was
        // reported along the way and that it completed.
        QVERIFY(progress.size() >= 3);
        QVERIFY(progress.last().second >= content.size());
        QCOMPARE(progress.last().first, progress.last().second);
        if (!push) {
            QFile in(dir.filePath(QStringLiteral("slow-in.zip")));
            QVERIFY(in.open(QIODevice::ReadOnly));
            // The pulled file must match the uploaded bytes exactly, despite passing through the
            // throttled relay.
            QVERIFY(in.readAll() == content);
        }
    }

    // Refused on its headers; the service reads on a little, then closes
    // while the client is still sending.
    void refused_upload_reads_as_too_large()
    {
        const UniversalSyncClient client = private_client(unique_service_id());
        // kPrivateLimit plus 1 MiB is 9 MiB, shown in the message as 9.00 MB against 8.00 MB.
        const QString path = write_file(QStringLiteral("big.zip"), random_bytes(kPrivateLimit + 1024 * 1024));
        const SyncPushResult r = client.push_file(private_token, path, QStringLiteral("big.zip"));
        QVERIFY(!r.ok);
        QVERIFY2(r.too_large(), qPrintable(r.message));
        QCOMPARE(r.message, QStringLiteral("Архив профиля (9.00 MB) больше, чем принимает сервер (8.00 MB)"));
        const SyncInfoResult info = client.get_info(private_token);
        // The refused upload stored nothing, and info reports the service's limit as max_upload.
        QVERIFY(info.ok && !info.data);
        QCOMPARE(info.max_upload, kPrivateLimit);
    }

    void versions_and_conditions_round_trip()
    {
        const UniversalSyncClient client = trusting_client(unique_service_id());
        const QString first = write_file(QStringLiteral("v1.zip"), "first");
        const QString second = write_file(QStringLiteral("v2.zip"), "second");
        // Nothing stored yet: "only if nothing is there" passes once.
        const SyncPushResult one = client.push_file(server.token, first, QStringLiteral("p.zip"), SyncPushCondition::replacing({}));
        QVERIFY2(one.ok, qPrintable(one.message));
        QVERIFY(!one.version.isEmpty());
        // A second "only if empty" push now fails with 412, and its reply data names the version
        // already stored.
        const SyncPushResult refused = client.push_file(server.token, second, QStringLiteral("p.zip"), SyncPushCondition::replacing({}));
        QVERIFY(!refused.ok);
        QVERIFY(refused.conflict());
        QVERIFY2(refused.message.startsWith(QStringLiteral("Ошибка 412: ")), qPrintable(refused.message));
        QCOMPARE(QString::fromStdString((*refused.data)["version"].get<std::string>()), one.version);
        // Naming the current version replaces it. Naming that same version again afterwards
        // conflicts, because it is no longer current.
        const SyncPushResult two = client.push_file(server.token, second, QStringLiteral("p.zip"), SyncPushCondition::replacing(one.version));
        QVERIFY(two.ok);
        QVERIFY(two.version != one.version);
        QVERIFY(client.push_file(server.token, first, QStringLiteral("p.zip"), SyncPushCondition::replacing(one.version)).conflict());

        const SyncVersionsResult list = client.get_versions(server.token);
        QVERIFY2(list.ok, qPrintable(list.message));
        // The list is newest first, so two comes before one. The older entry is the 5 bytes of
        // "first", with its sha256 given as lowercase hex.
        QCOMPARE(list.versions.size(), 2);
        QCOMPARE(list.versions[0].version, two.version);
        QCOMPARE(list.versions[1].version, one.version);
        QCOMPARE(list.versions[1].size, 5);
        QCOMPARE(list.versions[1].sha256.toLatin1(), QCryptographicHash::hash("first", QCryptographicHash::Sha256).toHex());

        const QString target = dir.filePath(QStringLiteral("old.zip"));
        // Pulling with a version returns that older content, while a plain pull returns the newest
        // version.
        const SyncDownloadResult old = client.pull_to_file(server.token, target, one.version);
        QVERIFY2(old.ok, qPrintable(old.message));
        QCOMPARE(old.version, one.version);
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("first"));
        QCOMPARE(client.pull_file(server.token).version, two.version);
    }
};

// Expands to main, which runs this class inside the private test HOME.
KESTRUNE_TEST_MAIN(TestSyncClient)
#include "test_sync_client.moc"
