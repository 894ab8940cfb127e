// Walks of the lab's real agents compared with what net-snmp's own snmpwalk
// (GETNEXT, a method of its own) sees of the same subtrees.
#include "keychain/secret_bytes.h"
#include "snmp/snmp_poller.h"
#include "snmp_lab.h"
#include "support/test_main.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace {

// Turns the credential's secret bytes into UTF-8 text, passed to snmpwalk as the community or the
// passphrase.
QString secret_text(const SnmpCredential& c) { return QString::fromUtf8(c.secret->view().data(), static_cast<qsizetype>(c.secret->size())); }

// "oid type" per line, as net-snmp's snmpwalk (GETNEXT, a method of its
// own) sees the subtree.
QStringList snmpwalk_lines(const SnmpTarget& target, const QString& root)
{
    // -On prints numeric OIDs; -r 2 and -t 2 give two retries with a two-second timeout.
    QStringList args{QStringLiteral("-On"), QStringLiteral("-r"), QStringLiteral("2"), QStringLiteral("-t"),
                     QStringLiteral("2")};
    if (target.credential.version == SnmpVersion::V2c) {
        args << QStringLiteral("-v2c") << QStringLiteral("-c") << secret_text(target.credential);
    } else {
        const QString pass = secret_text(target.credential);
        // The same passphrase is used for SHA authentication and AES privacy at the authPriv
        // level, so only a SHA-1 target is compared correctly.
        args << QStringLiteral("-v3") << QStringLiteral("-l") << QStringLiteral("authPriv") << QStringLiteral("-u")
             << QString::fromUtf8(target.credential.user) << QStringLiteral("-a") << QStringLiteral("SHA")
             << QStringLiteral("-A") << pass << QStringLiteral("-x") << QStringLiteral("AES") << QStringLiteral("-X")
             << pass;
    }
    args << target.address << root;
    QProcess walk;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Empty MIBS and MIBDIRS keep snmpwalk from loading any MIB files, so its output does not
    // depend on which MIBs are installed.
    env.insert(QStringLiteral("MIBS"), QString());
    env.insert(QStringLiteral("MIBDIRS"), QString());
    walk.setProcessEnvironment(env);
    walk.start(QStringLiteral("snmpwalk"), args);
    walk.waitForFinished(60000);
    // Group 1 is the OID without its leading dot, group 2 is the type label before ": ", and group
    // 3 matches an empty string value, which has no label. For example ".1.3.6.1.2.1.1.5.0 =
    // STRING: x" gives "1.3.6.1.2.1.1.5.0" and "STRING".
    static const QRegularExpression line(QStringLiteral(R"(^\.?([0-9.]+) = (?:([A-Za-z0-9-]+): |(""))?)"));
    QStringList out;
    for (const QString& text : QString::fromUtf8(walk.readAllStandardOutput()).split(u'\n')) {
        const auto m = line.match(text);
        if (!m.hasMatch())
            continue;  // continuation of a multi-line string
        QString type = m.captured(2);
        // snmpwalk's labels are renamed to the type names that snmp_type_name gives the poller's
        // rows, so the two lists can match line by line.
        if (type == QLatin1String("STRING") || type == QLatin1String("Hex-STRING") || !m.captured(3).isEmpty())
            type = QStringLiteral("OCTET STRING");
        else if (type == QLatin1String("OID"))
            type = QStringLiteral("OBJECT IDENTIFIER");
        else if (type == QLatin1String("Timeticks"))
            type = QStringLiteral("TimeTicks");
        else if (type == QLatin1String("Network Address"))
            type = QStringLiteral("IpAddress");
        // End-of-view and "No Such" lines are exceptions, not rows of the subtree, so they are
        // left out.
        if (text.contains(QLatin1String("No more variables")) || text.contains(QLatin1String("No Such")))
            continue;
        out << m.captured(1) + u' ' + type;
    }
    return out;
}

// Builds the same "oid type" lines from the poller's rows, for a direct list comparison.
QStringList lines_of(const QList<SnmpVarbind>& rows)
{
    QStringList out;
    for (const SnmpVarbind& vb : rows)
        out << vb.oid.toString() + u' ' + snmp_type_name(vb.type);
    return out;
}

}  // namespace

class TestSnmpWalks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void walk_matches_snmpwalk_data();
    void walk_matches_snmpwalk();
};

void TestSnmpWalks::walk_matches_snmpwalk_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QStringList>("roots");
    const QString lldp = QStringLiteral("1.0.8802.1.1.2.1");
    QTest::newRow("sw1 system group") << "sw1" << QStringList{"1.3.6.1.2.1.1"};
    QTest::newRow("sw1 ifTable") << "sw1" << QStringList{"1.3.6.1.2.1.2.2"};
    QTest::newRow("sw1 LLDP-MIB (sub-agent)") << "sw1" << QStringList{lldp};
    QTest::newRow("sw2 v3 LLDP-MIB") << "sw2" << QStringList{lldp};
    QTest::newRow("srv2 ifXTable") << "srv2" << QStringList{"1.3.6.1.2.1.31.1.1"};
    // Several columns in one walk come back as walked one by one.
    QTest::newRow("sw1 five columns side by side")
        << "sw1"
        << QStringList{"1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.31.1.1.1.1", "1.0.8802.1.1.2.1.4.1.1.7",
                       "1.3.6.1.2.1.31.1.1.1.18", "1.3.6.1.2.1.2.2.1.6"};
}

void TestSnmpWalks::walk_matches_snmpwalk()
{
    QFETCH(QString, device);
    QFETCH(QStringList, roots);
    REQUIRE_SNMP_LAB(lab);
    // sw2 is walked over v3; every other device is walked over v2c with its own community.
    const SnmpTarget target =
        device == QLatin1String("sw2") ? lab.v3() : lab.v2c(device == QLatin1String("sw1") ? lab.sw1 : lab.srv2);
    SnmpWalkPlan plan;
    QStringList expected;
    for (const QString& root : roots) {
        plan.roots << SnmpOid::of(qPrintable(root));
        // Each root is walked by snmpwalk on its own, and the lines are joined in root order; the
        // poller's single walk must give the same sequence.
        expected << snmpwalk_lines(target, root);
    }
    // Without rows from snmpwalk, an empty walk would compare equal and pass.
    QVERIFY(!expected.isEmpty());
    // Small answers, so that a walk takes many rounds.
    plan.max_varbinds = 7;
    SnmpPoller poller;
    const auto result = wait_result(poller, poller.walk(target, plan));
    QVERIFY(result);
    QVERIFY2(result->error.ok(), qPrintable(result->error.text));
    // The comparison covers order as well as content: every OID with its type, in the order
    // snmpwalk listed them.
    QCOMPARE(lines_of(result->rows), expected);
}

KESTRUNE_TEST_MAIN(TestSnmpWalks)
#include "test_snmp_walks.moc"
