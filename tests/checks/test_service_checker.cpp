// The service checker against real servers: a TCP listener, Python's HTTP
// server with and without TLS, certificates made by openssl, a refused port
// and, where the test runs as root, an address in a private network where
// nothing answers and names resolved from a fixture hosts file.

#include "checks_fixture.h"
#include "support/test_main.h"

#include "checks/check_marks.h"
#include "checks/service_checker.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <optional>

using namespace checks_fixture;

// Runs the service checker against live local servers and reads back what it reports. initTestCase
// builds the certificates, the Python HTTP servers, two in-process TCP listeners and one shared
// checker trusting the test CA; the data-driven one_run and the tooltip test reuse that checker.
// Each run adds a check, waits with events running until Results has collected its signal, then
// removes the check. Other tests build their own checker to watch failure counting, independence
// of slow checks, removal or replacement mid-run, and pausing. The metatype declaration lets
// ServiceCheck travel in a QTest data column.
Q_DECLARE_METATYPE(ServiceCheck)

namespace {

// Set once in main before the test object exists; one_run skips rows that need the private network
// while it is false.
bool g_lab = false;

// The lab is made before the test's own temporary folders.
QString lab_dir()
{
    // Keyed by process id so concurrent runs get separate folders; main removes it after the tests
    // return.
    return QDir::tempPath() + QStringLiteral("/kestrune-checks-lab-%1").arg(::getpid());
}

// Each builder sets failures to 1 and timeout to 2, so one failed attempt gives Down at once and a
// silent peer is reported after two seconds, as the "нет ответа за 2 с" rows expect.
ServiceCheck tcp(int port)
{
    ServiceCheck c;
    c.kind = CheckKind::Tcp;
    c.port = port;
    c.failures = 1;
    c.timeout = 2;
    return c;
}

// With an empty status, one_run shows the checker's own acceptance: 200 and 301 give Ok, 503 gives
// Down.
ServiceCheck http(const QString& url, const QString& status = QString(), const QString& text = QString())
{
    ServiceCheck c;
    c.kind = CheckKind::Http;
    c.url = url;
    c.expected_status = status;
    c.body_text = text;
    c.failures = 1;
    c.timeout = 2;
    return c;
}

// With verify false the self-signed rows turn Ok; a non-empty server_name is matched against the
// certificate, so "files.example" on the good server gives Down.
ServiceCheck tls(int port, bool verify = true, const QString& server_name = QString())
{
    ServiceCheck c;
    c.kind = CheckKind::Tls;
    c.port = port;
    c.verify_chain = verify;
    c.server_name = server_name;
    c.failures = 1;
    c.timeout = 2;
    return c;
}

// An empty name makes the checker use the node's host, which gives Unknown when that host is an
// address.
ServiceCheck dns(const QString& name, const QString& expected = QString())
{
    ServiceCheck c;
    c.kind = CheckKind::Dns;
    c.dns_name = name;
    c.expected_address = expected;
    c.failures = 1;
    c.timeout = 2;
    return c;
}

// Collects the checker's results in order.
struct Results {
    // The checker is the connection's context, so the connection ends when the checker is
    // destroyed; results only arrive while the event loop runs.
    explicit Results(ServiceChecker& checker)
    {
        QObject::connect(&checker, &ServiceChecker::result, &checker, [this](const CheckResult& r) { list.append(r); });
    }
    // Filters every kept result in arrival order, so results of other checks on the same checker
    // are skipped.
    QList<CheckResult> of(quint64 id) const
    {
        QList<CheckResult> out;
        for (const CheckResult& r : list)
            if (r.check_id == id)
                out.append(r);
        return out;
    }
    // Waits (events running) until `id` has `count` results or `ms` pass.
    bool wait_for(quint64 id, int count, int ms = 20000) const
    {
        // qWait processes events, which is what delivers the checker's result signals into list; a
        // plain sleep would never see them.
        QDeadlineTimer deadline(ms);
        while (of(id).size() < count && !deadline.hasExpired())
            QTest::qWait(20);
        // Counted again after the loop, so a result that lands on the last wait still counts.
        return of(id).size() >= count;
    }
    QList<CheckResult> list;
};

// A port on 127.0.0.1 nothing listens on.
int refused_port()
{
    // Port 0 lets the system pick a free port; the server closes on return, leaving a port that
    // nothing listens on.
    QTcpServer probe;
    probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
    return probe.serverPort();
}

}  // namespace

class TestServiceChecker : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void one_run_data();
    void one_run();
    void down_after_failures_in_a_row();
    void silent_server_delays_no_other();
    void removed_and_replaced_checks_report_nothing_stale();
    void pause_holds_checks();
    void tooltip_lines_tell_state_time_and_detail();

private:
    std::unique_ptr<QTemporaryDir> tmp_;
    std::unique_ptr<CertMaker> certs_;
    std::unique_ptr<HttpServers> http_;
    // Copies of http_->servers in the order of the pairs passed: plain HTTP, then TLS with the
    // good, soon, expired and self-signed certificates.
    HttpServers::Server plain_, good_, soon_, expired_, self_;
    std::unique_ptr<ServiceChecker> checker_;  // for the table
    std::unique_ptr<Results> results_;
    QTcpServer open_;    // accepts, then hangs up
    QTcpServer silent_;  // accepts and never says a word
    // Sockets accepted by silent_, kept open so clients wait out their time-out; deleted in
    // cleanupTestCase.
    QList<QTcpSocket*> held_;
    // A refused port shared by the table rows and the tooltip test.
    int refused_ = 0;
};

void TestServiceChecker::initTestCase()
{
    tmp_ = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp_->isValid());
    certs_ = std::make_unique<CertMaker>(tmp_->filePath(QStringLiteral("certs")));
    QVERIFY(certs_->ok);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Good lasts 400 more days, soon 5, expired ended 3 days ago; the tls rows expect exactly
    // these day counts in their details.
    QVERIFY(certs_->signed_leaf(QStringLiteral("good"), now.addDays(-1), now.addDays(400)));
    QVERIFY(certs_->signed_leaf(QStringLiteral("soon"), now.addDays(-30), now.addDays(5)));
    QVERIFY(certs_->signed_leaf(QStringLiteral("expired"), now.addDays(-40), now.addDays(-3)));
    // Self-signed with 100 days, matching the "ещё 100 дн." row when the chain is not checked.
    QVERIFY(certs_->self_signed_leaf(QStringLiteral("self"), 100));

    const auto pair = [this](const QString& name) {
        return std::pair(certs_->path(name + QStringLiteral(".pem")), certs_->path(name + QStringLiteral(".key")));
    };
    // An empty pair yields a plain HTTP server, each other pair a TLS server with that certificate
    // and key, five in all.
    http_ = std::make_unique<HttpServers>(std::vector<std::pair<QString, QString>>{
        {}, pair(QStringLiteral("good")), pair(QStringLiteral("soon")), pair(QStringLiteral("expired")),
        pair(QStringLiteral("self"))});
    QCOMPARE(http_->servers.size(), size_t(5));
    for (const HttpServers::Server& s : http_->servers)
        QVERIFY2(s.port > 0, "the Python HTTP servers did not start");
    plain_ = http_->servers[0];
    good_ = http_->servers[1];
    soon_ = http_->servers[2];
    expired_ = http_->servers[3];
    self_ = http_->servers[4];
    checker_ = std::make_unique<ServiceChecker>();
    // Trusting the test CA lets the good, soon and expired leaves pass the chain check, so the
    // self-signed one is left as the chain failure.
    checker_->set_extra_ca_certificates(QSslCertificate::fromPath(certs_->ca()));
    results_ = std::make_unique<Results>(*checker_);

    QVERIFY(open_.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    // Accepted sockets are deleted at once, hanging up; a TCP check only needs the connection to
    // open.
    connect(&open_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = open_.nextPendingConnection())
            s->deleteLater();
    });
    QVERIFY(silent_.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    connect(&silent_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = silent_.nextPendingConnection())
            held_.append(s);
    });
    refused_ = refused_port();
}

void TestServiceChecker::cleanupTestCase()
{
    // Results is reset before the checker whose signal it listens to, and the checker before the
    // HTTP servers.
    qDeleteAll(held_);
    results_.reset();
    checker_.reset();
    http_.reset();
}

void TestServiceChecker::one_run_data()
{
    QTest::addColumn<ServiceCheck>("check");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("detail");  // a pattern for the whole text
    QTest::addColumn<bool>("lab");        // needs the private network

    const QString local = QStringLiteral("127.0.0.1");
    // States are kept as int because the column is int; one_run compares them through
    // int(r.state).
    const int ok = int(CheckState::Ok), down = int(CheckState::Down), warning = int(CheckState::Warning);
    const auto add = [](const char* name, const ServiceCheck& c, const QString& host, int state, const QString& detail,
                        bool lab = false) { QTest::newRow(name) << c << host << state << detail << lab; };

    add("tcp open", tcp(open_.serverPort()), local, ok, QStringLiteral("порт открыт"));
    add("tcp refused", tcp(refused_), local, down, QStringLiteral("соединение отвергнуто"));
    // The lab rows rely on the private network set up by enter_private_lab and are skipped
    // otherwise.
    add("tcp name not found", tcp(80), QStringLiteral("nowhere.invalid"), down, QStringLiteral("имя не найдено"), true);
    add("tcp no answer", tcp(80), kSilentAddress, down, QStringLiteral("нет ответа за 2 с"), true);
    add("tcp by fixture name", tcp(open_.serverPort()), QStringLiteral("files.kestrune.test"), down,
        QStringLiteral("соединение отвергнуто"), true);

    add("http 200", http(plain_.url("/status/200")), local, ok, QStringLiteral("HTTP 200"));
    add("http 503", http(plain_.url("/status/503")), local, down, QStringLiteral("HTTP 503"));
    add("http 503 expected", http(plain_.url("/status/503"), QStringLiteral("503")), local, ok, QStringLiteral("HTTP 503"));
    // The expected list holds a single code and a range; 200 falls outside both, so Down although
    // 200 passes by default.
    add("http 200 not in expected list", http(plain_.url("/status/200"), QStringLiteral("201, 204-206")), local, down,
        QStringLiteral("HTTP 200"));
    // The checker stops at the first reply, so the redirect's own 301 is judged and reported.
    add("http redirect not followed", http(plain_.url("/redirect")), local, ok, QStringLiteral("HTTP 301"));
    add("http text found", http(plain_.url("/text"), QString(), QStringLiteral("всё хорошо")), local, ok,
        QStringLiteral("HTTP 200"));
    add("http text missing", http(plain_.url("/status/200"), QString(), QStringLiteral("всё хорошо")), local, down,
        QStringLiteral("HTTP 200, нет текста «всё хорошо»"));
    // Text ending right at 64 KiB is found, while text placed after it is reported as missing from
    // the first 64 KiB.
    add("http text ends at 64 KiB", http(plain_.url("/edge-text"), QString(), QStringLiteral("Kestrune: всё хорошо")),
        local, ok, QStringLiteral("HTTP 200"));
    add("http text after 64 KiB", http(plain_.url("/late-text"), QString(), QStringLiteral("Kestrune: всё хорошо")),
        local, down, QStringLiteral("HTTP 200, нет текста «Kestrune: всё хорошо» в первых 64 КиБ"));
    add("http node address in url",
        http(QStringLiteral("http://%1:%2/status/204").arg(QString::fromUtf16(kHostToken)).arg(plain_.port)), local, ok,
        QStringLiteral("HTTP 204"));
    add("http refused", http(QStringLiteral("http://127.0.0.1:%1/").arg(refused_)), local, down,
        QStringLiteral("соединение отвергнуто"));
    add("http silent", http(QStringLiteral("http://127.0.0.1:%1/").arg(silent_.serverPort())), local, down,
        QStringLiteral("нет ответа за 2 с"));
    add("https trusted", http(good_.url("/status/200")), local, ok, QStringLiteral("HTTP 200"));
    add("https self-signed", http(self_.url("/status/200")), local, down,
        QStringLiteral("цепочка не проверена: самоподписанный сертификат"));
    // The same self-signed server as the row above, with only chain checking turned off.
    ServiceCheck unchecked = http(self_.url("/status/200"));
    unchecked.verify_chain = false;
    add("https self-signed, chain not checked", unchecked, local, ok, QStringLiteral("HTTP 200"));
    add("https expired", http(expired_.url("/status/200")), local, down, QStringLiteral("сертификат истёк"));

    // Details are regex patterns anchored in one_run, hence the escaped dots.
    add("tls trusted", tls(good_.port), local, ok, QStringLiteral("сертификат действует ещё 400 дн\\."));
    add("tls about to expire", tls(soon_.port), local, warning, QStringLiteral("сертификат истекает через 5 дн\\."));
    add("tls expired", tls(expired_.port), local, down, QStringLiteral("сертификат истёк 3 дн\\. назад"));
    add("tls self-signed", tls(self_.port), local, down,
        QStringLiteral("цепочка не проверена: самоподписанный сертификат"));
    add("tls self-signed, chain not checked", tls(self_.port, false), local, ok,
        QStringLiteral("сертификат действует ещё 100 дн\\."));
    add("tls another name", tls(good_.port, true, QStringLiteral("files.example")), local, down,
        QStringLiteral("имя в сертификате не совпадает с адресом"));
    // The TLS error text comes from the TLS library, so any non-empty text is accepted after the
    // prefix.
    add("tls on a plain port", tls(plain_.port), local, down, QStringLiteral("TLS не установлен: .+"));
    add("tls refused", tls(refused_), local, down, QStringLiteral("соединение отвергнуто"));

    add("dns localhost", dns(QStringLiteral("localhost"), QStringLiteral("127.0.0.1")), local, ok,
        QStringLiteral("(.+, )?127\\.0\\.0\\.1(, .+)?"));
    add("dns of the node's address", dns(QString()), QStringLiteral("files.kestrune.test"), ok,
        QStringLiteral("127\\.0\\.0\\.5"), true);
    add("dns other address", dns(QStringLiteral("files.kestrune.test"), QStringLiteral("127.0.0.9")), local, down,
        QStringLiteral("получен 127\\.0\\.0\\.5, ожидался 127\\.0\\.0\\.9"), true);
    add("dns name not found", dns(QStringLiteral("nowhere.invalid")), local, down, QStringLiteral("имя не найдено"), true);

    // A missing port and an address given to DNS are setup faults, reported as Unknown rather than
    // Down.
    ServiceCheck no_port = tcp(0);
    add("tcp without a port", no_port, local, int(CheckState::Unknown), QStringLiteral("не указан порт"));
    add("dns of an address", dns(QString()), local, int(CheckState::Unknown),
        QStringLiteral("укажите имя: адрес узла не имя"));
}

void TestServiceChecker::one_run()
{
    QFETCH(ServiceCheck, check);
    QFETCH(QString, host);
    QFETCH(int, state);
    QFETCH(QString, detail);
    QFETCH(bool, lab);
    if (lab && !g_lab)
        QSKIP("needs the private network of a root test run");
    // The program writes nothing on the console: a run that makes Qt warn
    // (a reply aborted after its error was set) is a fault too.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));

    // Interval 60 s means only the first run arrives within the wait; removing the check straight
    // after keeps it from running again during later rows of the shared checker.
    const quint64 id = checker_->add_check({7, host, check, 60});
    const bool came = results_->wait_for(id, 1);
    // Removed before QVERIFY so a failing row leaves nothing running on the shared checker.
    checker_->remove_check(id);
    QVERIFY(came);
    const CheckResult r = results_->of(id).first();
    QCOMPARE(r.node_id, quint64(7));
    // The anchored pattern must match the whole detail; on failure the actual detail is printed.
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(detail)).match(r.detail).hasMatch(),
             qPrintable(r.detail));
    QCOMPARE(int(r.state), state);
    // A fresh check's first result always follows Pending.
    QCOMPARE(int(r.previous), int(CheckState::Pending));
    // A response time goes with every answered check and is absent when nothing answered.
    if (r.state == CheckState::Ok || r.state == CheckState::Warning)
        QVERIFY(r.response_ms.has_value());
    if (r.detail.startsWith(QStringLiteral("нет ответа")))
        QVERIFY(!r.response_ms.has_value());
}

// Two failures in a row make the check down, the first only counts; an
// answer ends the row at once.
void TestServiceChecker::down_after_failures_in_a_row()
{
    // A fresh refused port rather than refused_, because this test later listens on it.
    const int port = refused_port();
    ServiceCheck c = tcp(port);
    c.failures = 2;
    c.interval = 1;
    ServiceChecker checker;
    Results results(checker);
    const quint64 id = checker.add_check({1, QStringLiteral("127.0.0.1"), c, 10});
    QVERIFY(results.wait_for(id, 2));
    QList<CheckResult> got = results.of(id);
    // The first failure of two only counts: state stays Pending with one failure in the row.
    QCOMPARE(int(got[0].state), int(CheckState::Pending));
    QCOMPARE(got[0].failures_in_row, 1);
    QCOMPARE(int(got[1].state), int(CheckState::Down));
    QCOMPARE(int(got[1].previous), int(CheckState::Pending));
    QVERIFY(got[1].changed());

    QTcpServer back;
    // Listening on the very port the check probes brings the service back.
    QVERIFY(back.listen(QHostAddress(QStringLiteral("127.0.0.1")), quint16(port)));
    QDeadlineTimer deadline(20000);
    // At least two results exist here, so last() is safe while waiting for Ok.
    while (results.of(id).last().state != CheckState::Ok && !deadline.hasExpired())
        QTest::qWait(20);
    const CheckResult up = results.of(id).last();
    QCOMPARE(int(up.state), int(CheckState::Ok));
    QCOMPARE(int(up.previous), int(CheckState::Down));
    QCOMPARE(up.failures_in_row, 0);
}

// A check that waits for its time-out holds up nothing: checks started
// after it finish, over and over, while it waits.
void TestServiceChecker::silent_server_delays_no_other()
{
    ServiceChecker checker;
    Results results(checker);
    ServiceCheck hang = http(QStringLiteral("http://127.0.0.1:%1/").arg(silent_.serverPort()));
    // Three seconds at a 1 s interval gives the quick check time for at least two results before
    // the silent one times out.
    hang.timeout = 3;
    const quint64 slow = checker.add_check({1, QStringLiteral("127.0.0.1"), hang, 60});
    ServiceCheck quick = tcp(open_.serverPort());
    quick.interval = 1;
    const quint64 fast = checker.add_check({2, QStringLiteral("127.0.0.1"), quick, 60});
    QVERIFY(results.wait_for(slow, 1));
    int quick_before = 0;
    // Only two checks run, so every result before the first slow one is from the quick check.
    for (const CheckResult& r : results.list) {
        if (r.check_id == slow)
            break;
        ++quick_before;
    }
    QVERIFY2(quick_before >= 2, "the quick check waited for the silent one");
    QCOMPARE(results.of(slow).first().detail, QStringLiteral("нет ответа за 3 с"));
    for (const CheckResult& r : results.of(fast))
        QCOMPARE(int(r.state), int(CheckState::Ok));
}

// A check removed or replaced while it runs never reports its old run.
void TestServiceChecker::removed_and_replaced_checks_report_nothing_stale()
{
    ServiceChecker checker;
    Results results(checker);
    ServiceCheck hang = http(QStringLiteral("http://127.0.0.1:%1/").arg(silent_.serverPort()));
    hang.timeout = 1;
    const quint64 removed = checker.add_check({1, QStringLiteral("127.0.0.1"), hang, 60});
    const quint64 replaced = checker.add_check({2, QStringLiteral("127.0.0.1"), hang, 60});
    const quint64 gone_node = checker.add_check({3, QStringLiteral("127.0.0.1"), hang, 60});
    // Long enough for the three HTTP requests to reach silent_, well short of their 1 s time-out.
    QTest::qWait(200);  // all three under way
    checker.remove_check(removed);
    checker.remove_node(3);
    checker.replace_check(replaced, {2, QStringLiteral("127.0.0.1"), tcp(open_.serverPort()), 60});
    QVERIFY(results.wait_for(replaced, 1));
    // Past the old runs' time-outs, results of a sentinel check included.
    const quint64 sentinel = checker.add_check({4, QStringLiteral("127.0.0.1"), hang, 60});
    QVERIFY(results.wait_for(sentinel, 1));
    QVERIFY(results.of(removed).isEmpty());
    QVERIFY(results.of(gone_node).isEmpty());
    QCOMPARE(results.of(replaced).size(), 1);
    QCOMPARE(results.of(replaced).first().detail, QStringLiteral("порт открыт"));
    QVERIFY(!checker.has_check(removed));
    QVERIFY(checker.checks_of(3).empty());

    // Results already on their way to this thread when the check goes (the
    // thread busy meanwhile) are dropped too.
    ServiceCheck refused = tcp(refused_);
    const quint64 late_removed = checker.add_check({5, QStringLiteral("127.0.0.1"), refused, 60});
    const quint64 late_replaced = checker.add_check({6, QStringLiteral("127.0.0.1"), refused, 60});
    // msleep runs no events, so results of the refused runs wait in the queue while the removal
    // and replacement happen.
    QThread::msleep(1000);
    checker.remove_check(late_removed);
    checker.replace_check(late_replaced, {6, QStringLiteral("127.0.0.1"), tcp(open_.serverPort()), 60});
    QVERIFY(results.wait_for(late_replaced, 1));
    QVERIFY(results.of(late_removed).isEmpty());
    QCOMPARE(results.of(late_replaced).size(), 1);
    QCOMPARE(int(results.of(late_replaced).first().state), int(CheckState::Ok));
}

void TestServiceChecker::pause_holds_checks()
{
    ServiceChecker checker;
    Results results(checker);
    // Paused before the check is added, so it must not run at all during the 1.5 s wait.
    checker.set_paused(true);
    const quint64 id = checker.add_check({1, QStringLiteral("127.0.0.1"), tcp(open_.serverPort()), 60});
    QTest::qWait(1500);
    QVERIFY(results.of(id).isEmpty());
    checker.set_paused(false);
    QVERIFY(results.wait_for(id, 1));
    QCOMPARE(int(results.of(id).first().state), int(CheckState::Ok));
}

void TestServiceChecker::tooltip_lines_tell_state_time_and_detail()
{
    ServiceChecker& checker = *checker_;
    Results& results = *results_;
    const QString local = QStringLiteral("127.0.0.1");
    ServiceCheck soft = tcp(refused_);
    // Three failures allowed, so one refusal leaves it Pending, shown with its count of 1 in the
    // tooltip.
    soft.failures = 3;
    const std::vector<ServiceCheck> checks{tcp(open_.serverPort()), http(plain_.url("/status/503")),
                                           tls(soon_.port), soft};
    std::vector<quint64> ids;
    for (const ServiceCheck& c : checks)
        ids.push_back(checker.add_check({1, local, c, 60}));
    for (const quint64 id : ids)
        QVERIFY(results.wait_for(id, 1));
    std::vector<CheckView> views;
    for (size_t i = 0; i < ids.size(); ++i)
        views.push_back({check_title(checks[i], local), checker.last_result(ids[i])});
    // A view with no result yet, listed as waiting.
    views.push_back({QStringLiteral("DNS позже"), std::nullopt});
    for (const quint64 id : ids)
        checker.remove_check(id);

    const NodeCheckSummary s = summarize_checks(views);
    // Down comes from the HTTP 503, Warning and certificate_warning from the soon certificate; the
    // Pending checks count as neither.
    QCOMPARE(s.down, 1);
    QCOMPARE(s.warning, 1);
    QVERIFY(s.certificate_warning);
    const QStringList lines = check_tooltip_lines(views);
    QCOMPARE(lines.size(), 5);
    // Whole milliseconds, with an optional single decimal after a comma.
    const QString time = QStringLiteral("\\d+(,\\d)? мс");
    const QStringList patterns{
        QStringLiteral("TCP %1: в норме, %2 — порт открыт").arg(open_.serverPort()).arg(time),
        QStringLiteral("http://127\\.0\\.0\\.1:%1/status/503: не отвечает, %2 — HTTP 503").arg(plain_.port).arg(time),
        QStringLiteral("Сертификат :%1: предупреждение, %2 — сертификат истекает через 5 дн\\.").arg(soon_.port).arg(time),
        QStringLiteral("TCP %1: ожидает проверки — соединение отвергнуто \\(неудач подряд: 1\\)").arg(refused_),
        QStringLiteral("DNS позже: ожидает проверки")};
    // Lines keep the order of views, one per view.
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(patterns[i])).match(lines[i]).hasMatch(),
                 qPrintable(lines[i]));
}

int main(int argc, char** argv)
{
    // Entered before any test runs, so the lab folder exists before the test's own temporary
    // folders.
    g_lab = enter_private_lab(lab_dir());
    const int status = run_kestrune_test(argc, argv, []() -> QObject* { return new TestServiceChecker; });
    // Removed after the tests finish, whatever their status.
    QDir(lab_dir()).removeRecursively();
    return status;
}

#include "test_service_checker.moc"
