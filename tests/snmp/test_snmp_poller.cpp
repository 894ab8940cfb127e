// The poller against the lab's real agents (snmpd + lldpd in network
// namespaces): reads of v2c and v3 agents, each kind of refusal, the hostile
// agent's answers, and requests dropped or left behind. Runs under
// ThreadSanitizer too, so it starts no process (test_snmp_walks does).
#include "keychain/secret_bytes.h"
#include "snmp/snmp_device_facts.h"
#include "snmp/snmp_poller.h"
#include "snmp_lab.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <memory>

Q_DECLARE_METATYPE(SnmpErrorKind)

namespace {

// Turns the credential's secret bytes into UTF-8 text, so a test can check that no message
// contains the secret.
QString secret_text(const SnmpCredential& c) { return QString::fromUtf8(c.secret->view().data(), static_cast<qsizetype>(c.secret->size())); }

SnmpTarget quick(SnmpTarget t)
{
    // A silent agent costs (retries + 1) x timeout: kept short here.
    t.timeout_ms = 500;
    // With these values a silent agent is given up after (1 + 1) × 500 = 1000 ms instead of the
    // default wait.
    t.retries = 1;
    return t;
}

}  // namespace

class TestSnmpPoller : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void system_group_data();
    void system_group();
    void get_keeps_order_and_exceptions();
    void refusals_data();
    void refusals();
    void same_user_with_other_keys_at_once();
    void hostile_answers_data();
    void hostile_answers();
    void cancelled_and_deleted_requests();
};

void TestSnmpPoller::system_group_data()
{
    // Three rows are v2c devices; the two v3 rows reach sw2 and differ only in the authentication
    // hash.
    QTest::addColumn<QString>("device");
    QTest::newRow("v2c switch") << "sw1";
    QTest::newRow("v2c server 1") << "srv1";
    QTest::newRow("v2c server 2") << "srv2";
    QTest::newRow("v3 SHA + AES-128") << "sw2";
    QTest::newRow("v3 SHA-256 + AES-128") << "sw2-256";
}

void TestSnmpPoller::system_group()
{
    QFETCH(QString, device);
    REQUIRE_SNMP_LAB(lab);
    SnmpTarget target;
    QString name;
    if (device == QLatin1String("sw2") || device == QLatin1String("sw2-256")) {
        // An empty first argument leaves lab.v3 its default; only the hash changes between the two
        // v3 rows.
        target = lab.v3({}, device == QLatin1String("sw2") ? SnmpAuthProtocol::Sha1 : SnmpAuthProtocol::Sha256);
        name = lab.sw2.name;
    } else {
        const SnmpLabDevice& d = device == QLatin1String("sw1") ? lab.sw1 : device == QLatin1String("srv1") ? lab.srv1 : lab.srv2;
        target = lab.v2c(d);
        name = d.name;
    }
    SnmpPoller poller;
    // wait_result runs until the result with the id returned by get arrives; the result is checked
    // for presence before any field is read.
    const auto result = wait_result(poller, poller.get(target, snmp_system_oids()));
    QVERIFY(result);
    QVERIFY2(result->error.ok(), qPrintable(result->error.text));
    const SnmpSystemFacts facts = parse_system_facts(result->rows);
    QCOMPARE(facts.name, name);
    // A description such as "Linux sw1 …" must begin with "Linux ", then the device's name.
    QVERIFY2(facts.description.startsWith(QLatin1String("Linux ") + name), qPrintable(facts.description));
    QCOMPARE(facts.object_id, QStringLiteral("1.3.6.1.4.1.8072.3.2.10"));  // net-snmp on Linux
    QVERIFY(facts.uptime_ticks && *facts.uptime_ticks > 0);
    QCOMPARE(facts.contact, QStringLiteral("lab-admin@kestrune.invalid"));
    QVERIFY(facts.location.startsWith(QLatin1String("Kestrune lab, rack")));
    // The parser must find nothing odd in a normal agent's system group.
    QVERIFY(facts.problems.isEmpty());
}

void TestSnmpPoller::get_keeps_order_and_exceptions()
{
    REQUIRE_SNMP_LAB(lab);
    SnmpPoller poller;
    // sysName.0, an object the system group lacks (.99.0), sysUpTime.0, and sysName with an index
    // that does not exist (.1).
    const QList<SnmpOid> asked{SnmpOid::of("1.3.6.1.2.1.1.5.0"), SnmpOid::of("1.3.6.1.2.1.1.99.0"),
                               SnmpOid::of("1.3.6.1.2.1.1.3.0"), SnmpOid::of("1.3.6.1.2.1.1.5.1")};
    const auto result = wait_result(poller, poller.get(lab.v2c(lab.srv1), asked));
    QVERIFY(result);
    QVERIFY2(result->error.ok(), qPrintable(result->error.text));
    // A get returns one row per asked OID, in the asked order, even when some are missing. The
    // missing ones come back as exception rows, not as an error for the whole request.
    QCOMPARE(result->rows.size(), 4);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(result->rows[i].oid, asked[i]);
    QCOMPARE(result->rows[0].text(), lab.srv1.name);
    // An unknown object gives NoSuchObject, while an unknown index of a known object gives
    // NoSuchInstance.
    QCOMPARE(result->rows[1].type, SnmpType::NoSuchObject);
    QCOMPARE(result->rows[2].type, SnmpType::TimeTicks);
    QCOMPARE(result->rows[3].type, SnmpType::NoSuchInstance);
}

void TestSnmpPoller::refusals_data()
{
    QTest::addColumn<QString>("case_name");
    QTest::addColumn<SnmpErrorKind>("kind");
    // text only has to be a part of the error message, so wording around it may change.
    QTest::addColumn<QString>("text");  // a part of the message
    QTest::newRow("v2c, community unknown to the agent")
        << "wrong community" << SnmpErrorKind::WrongCommunity << "не принимает community";
    // sw2 answers only v3, so sw1's valid community is refused there the same way as an unknown
    // one.
    QTest::newRow("v2c to the v3-only agent") << "v2c to v3" << SnmpErrorKind::WrongCommunity << "не принимает community";
    QTest::newRow("v3, wrong passphrase") << "wrong passphrase" << SnmpErrorKind::AuthFailure << "usmStatsWrongDigests";
    // The right passphrase hashed with SHA-256 instead of the agent's hash fails as AuthFailure,
    // and the message names the hash that was used.
    QTest::newRow("v3, right passphrase under the other hash")
        << "wrong hash" << SnmpErrorKind::AuthFailure << "(SHA-256)";
    QTest::newRow("v3, unknown user") << "unknown user" << SnmpErrorKind::UnknownUser << "usmStatsUnknownUserNames";
    // A v2c-only agent knows no v3 users, so the refusal reads as an unknown user, and the message
    // quotes the user name.
    QTest::newRow("v3 to a v2c-only agent") << "v3 to v2c" << SnmpErrorKind::UnknownUser << "«kstlab»";
    QTest::newRow("nothing listens on the port") << "no agent" << SnmpErrorKind::NoResponse << "Нет ответа SNMP от ";
    // The poller takes only IPv4 literals; a host name is refused as a Local error.
    QTest::newRow("a host name") << "name" << SnmpErrorKind::Local << "не является адресом IPv4";
    // A v3 passphrase of fewer than 8 characters is refused as a Local error.
    QTest::newRow("v3 passphrase under eight characters") << "short" << SnmpErrorKind::Local << "короче 8 символов";
}

void TestSnmpPoller::refusals()
{
    QFETCH(QString, case_name);
    QFETCH(SnmpErrorKind, kind);
    QFETCH(QString, text);
    REQUIRE_SNMP_LAB(lab);
    SnmpTarget target;
    if (case_name == QLatin1String("wrong community")) {
        target = lab.v2c(lab.sw1, "kst-not-the-community");
    } else if (case_name == QLatin1String("v2c to v3")) {
        target = lab.v2c(lab.sw2, lab.sw1.community.toUtf8());
    } else if (case_name == QLatin1String("wrong passphrase")) {
        target = lab.v3("not-the-passphrase");
    } else if (case_name == QLatin1String("wrong hash")) {
        target = lab.v3();
        target.credential.auth = SnmpAuthProtocol::Sha256;
    } else if (case_name == QLatin1String("unknown user")) {
        target = lab.v3();
        target.credential.user = "nobody-here";
    } else if (case_name == QLatin1String("v3 to v2c")) {
        target = lab.v3();
        target.address = lab.srv1.ip;
    } else if (case_name == QLatin1String("no agent")) {
        target = lab.v2c(lab.srv2);
        target.port = 1161;
    } else if (case_name == QLatin1String("name")) {
        target = lab.v2c(lab.srv2);
        // The .invalid domain is reserved and never resolves; the poller refuses it anyway because
        // it is not an IPv4 address.
        target.address = QStringLiteral("lab-srv2.invalid");
    } else {
        target = lab.v3("short");
    }
    SnmpPoller poller;
    // quick keeps the silent and refused cases down to about one second each.
    const auto result = wait_result(poller, poller.get(quick(target), snmp_system_oids()));
    QVERIFY(result);
    QVERIFY2(result->error.kind == kind, qPrintable(result->error.text));
    QVERIFY2(result->error.text.contains(text), qPrintable(result->error.text));
    if (kind == SnmpErrorKind::NoResponse)
        QCOMPARE(result->error.text, QStringLiteral("Нет ответа SNMP от %1").arg(target.address));
    // A failed request returns no rows at all, not the rows it got before failing.
    QVERIFY(result->rows.isEmpty());
    // No secret ever in a message.
    QVERIFY(!result->error.text.contains(secret_text(target.credential)));
}

// net-snmp keeps one USM user per (engine, name) for the whole process: a
// right and a wrong passphrase of the same user, asked at once or one after
// the other, must each get their own answer.
void TestSnmpPoller::same_user_with_other_keys_at_once()
{
    REQUIRE_SNMP_LAB(lab);
    SnmpPoller poller;
    // A second round checks that the wrong key used in the first round leaves nothing behind for
    // the same user.
    for (int round = 0; round < 2; ++round) {
        // The wrong request is quick and so fails within about a second; the right one keeps the
        // default timing.
        const quint64 wrong = poller.get(quick(lab.v3("not-the-passphrase")), snmp_system_oids());
        const quint64 right = poller.get(lab.v3(), snmp_system_oids());
        const auto right_result = wait_result(poller, right);
        QVERIFY(right_result);
        QVERIFY2(right_result->error.ok(), qPrintable(right_result->error.text));
        QCOMPARE(parse_system_facts(right_result->rows).name, lab.sw2.name);
        // Maybe answered already while waiting for the other.
        if (poller.outstanding() > 0) {
            const auto wrong_result = wait_result(poller, wrong);
            QVERIFY(wrong_result);
            QCOMPARE(wrong_result->error.kind, SnmpErrorKind::AuthFailure);
        }
    }
    // And the wrong one first, then the right one on its own.
    const auto wrong_result = wait_result(poller, poller.get(quick(lab.v3("not-the-passphrase")), snmp_system_oids()));
    QVERIFY(wrong_result);
    QCOMPARE(wrong_result->error.kind, SnmpErrorKind::AuthFailure);
    const auto right_result = wait_result(poller, poller.get(lab.v3(), snmp_system_oids()));
    QVERIFY(right_result);
    QVERIFY2(right_result->error.ok(), qPrintable(right_result->error.text));
}

void TestSnmpPoller::hostile_answers_data()
{
    QTest::addColumn<QString>("subtree");  // under the hostile OID; empty: the interface columns
    QTest::addColumn<int>("type");         // the type asked for, or Any
    QTest::addColumn<int>("max_rows");
    QTest::addColumn<int>("budget_ms");
    QTest::addColumn<SnmpErrorKind>("kind");
    QTest::addColumn<QString>("text");
    // The type column holds an int, so SnmpType::Any is stored as its integer value.
    const int any = static_cast<int>(SnmpType::Any);
    // Under .1 the agent hands back OIDs that do not increase, which a walk must stop as a
    // Protocol error instead of looping.
    QTest::newRow("a walk that loops") << ".1" << any << 10000 << 30000 << SnmpErrorKind::Protocol << "не возрастает";
    // Under .2 the walk asks for Counter64 and gets OCTET STRING, which the type check rejects.
    QTest::newRow("counters as text") << ".2" << static_cast<int>(SnmpType::Counter64) << 10000 << 30000
                                      << SnmpErrorKind::Protocol << "OCTET STRING вместо Counter64";
    // The standard interface walk run against the hostile agent meets its counters sent as text.
    QTest::newRow("interface counters as text")
        << "" << any << 10000 << 30000 << SnmpErrorKind::Protocol << "OCTET STRING вместо Counter64";
    // The .3 subtree has 100,000 rows, so the walk stops as TooManyRows once it passes max_rows =
    // 10,000.
    QTest::newRow("100,000 rows, bounded at 10,000")
        << ".3" << any << 10000 << 30000 << SnmpErrorKind::TooManyRows << "больше 10000 строк";
    // A row limit of 1,000,000 lets the 1500 ms budget end the walk first; the message gives it as
    // "1.5 с".
    QTest::newRow("100,000 rows, stopped by the budget")
        << ".3" << any << 1000000 << 1500 << SnmpErrorKind::Budget << "не уложился в 1.5 с";
}

void TestSnmpPoller::hostile_answers()
{
    QFETCH(QString, subtree);
    QFETCH(int, type);
    QFETCH(int, max_rows);
    QFETCH(int, budget_ms);
    QFETCH(SnmpErrorKind, kind);
    QFETCH(QString, text);
    REQUIRE_SNMP_LAB(lab);
    SnmpWalkPlan plan;
    if (subtree.isEmpty()) {
        plan = snmp_interface_walk();
    } else {
        // Each walk root is the hostile OID followed by the subtree of the row, with the one
        // requested type for that root.
        plan.roots << SnmpOid::of(qPrintable(lab.hostile_oid + subtree));
        plan.types << static_cast<SnmpType>(type);
    }
    plan.max_rows = max_rows;
    plan.budget_ms = budget_ms;
    SnmpPoller poller;
    QElapsedTimer clock;
    clock.start();
    // The wait gets the budget plus 30 s, so the walk's own budget and not the wait decides when
    // it ends.
    const auto result = wait_result(poller, poller.walk(lab.v2c(lab.hostile), plan), budget_ms + 30000);
    QVERIFY2(result, "no answer: the walk did not end");
    QVERIFY2(result->error.kind == kind, qPrintable(result->error.text));
    QVERIFY2(result->error.text.contains(text), qPrintable(result->error.text));
    QVERIFY(result->rows.isEmpty());
    // The budget is a bound, not a wish: the walk ends within it (and the
    // slack a busy machine needs to hand the answer over).
    QVERIFY2(clock.elapsed() <= budget_ms + 3000, qPrintable(QString::number(clock.elapsed())));
}

void TestSnmpPoller::cancelled_and_deleted_requests()
{
    REQUIRE_SNMP_LAB(lab);
    SnmpWalkPlan endless;
    // The .3 subtree, with a row limit of 1,000,000, gives a walk that does not end on its own
    // within the test.
    endless.roots << SnmpOid::of(qPrintable(lab.hostile_oid + QStringLiteral(".3")));
    endless.max_rows = 1000000;
    {
        SnmpPoller poller;
        QList<quint64> got;
        // got collects the id of each finished result. Passing the poller as the context drops the
        // connection when the poller dies.
        connect(&poller, &SnmpPoller::finished, &poller, [&](quint64 id, const SnmpResult&) { got << id; });
        const quint64 dropped = poller.walk(lab.v2c(lab.hostile), endless);
        const quint64 quick_get = poller.get(lab.v2c(lab.srv1), snmp_system_oids());
        // The walk is cancelled right after it is issued: the get sent next must still finish, and
        // no result for the cancelled walk may ever be delivered.
        poller.cancel(dropped);
        QTRY_VERIFY_WITH_TIMEOUT(got.contains(quick_get), 30000);
        QVERIFY(!got.contains(dropped));
        // Once the get has finished and the walk is cancelled, nothing is left outstanding.
        QCOMPARE(poller.outstanding(), 0);
    }
    // A poller deleted with requests in flight on several agents: nothing
    // reaches it afterwards, and the next poller works.
    for (int i = 0; i < 3; ++i) {
        auto poller = std::make_unique<SnmpPoller>();
        poller->walk(lab.v2c(lab.hostile), endless);
        poller->walk(lab.v2c(lab.sw1), snmp_interface_walk());
        poller->get(lab.v3(), snmp_system_oids());
        // Waiting 0, 20 and 40 ms catches the three requests at different stages before the poller
        // is destroyed.
        QTest::qWait(20 * i);
        poller.reset();
    }
    SnmpPoller poller;
    // A fresh poller must still get an answer after the pollers that were destroyed mid-request.
    const auto result = wait_result(poller, poller.get(lab.v2c(lab.sw1), snmp_system_oids()));
    QVERIFY(result);
    QVERIFY2(result->error.ok(), qPrintable(result->error.text));
}

KESTRUNE_TEST_MAIN(TestSnmpPoller)
#include "test_snmp_poller.moc"
