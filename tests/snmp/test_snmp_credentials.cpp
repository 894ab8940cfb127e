// SNMP credentials from the keychain's "SNMP" rules, and the readers that
// were there before them: they pass such a rule by as one of a protocol they
// do not ask for.
#include "keychain/credential_rules.h"
#include "keychain/keychain.h"
#include "keychain/passwords_dialog.h"
#include "keychain/secret_bytes.h"
#include "remote/connection_dialog.h"
#include "snmp/snmp_credentials.h"
#include "support/test_main.h"

#include <QComboBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Documents are compared by their dumped text, which QCOMPARE also prints on a mismatch.
QString js(const Json& j) { return QString::fromStdString(j.dump()); }

QString secret_of(const SnmpTarget& t)
{
    // Reads the secret through view() and size(), so it expects the target's secret pointer to be
    // set.
    return QString::fromUtf8(t.credential.secret->view().data(), static_cast<qsizetype>(t.credential.secret->size()));
}

// "v2c:<community>", "v3:<user>:<passphrase>:<auth>" or "none".
QString describe(const std::optional<SnmpTarget>& t)
{
    if (!t)
        return QStringLiteral("none");
    if (t->credential.version == SnmpVersion::V2c)
        return QStringLiteral("v2c:%1").arg(secret_of(*t));
    // The auth is shown as SHA-256 only for Sha256, and any other protocol is shown as SHA.
    return QStringLiteral("v3:%1:%2:%3")
        .arg(QString::fromUtf8(t->credential.user), secret_of(*t),
             t->credential.auth == SnmpAuthProtocol::Sha256 ? QStringLiteral("SHA-256") : QStringLiteral("SHA"));
}

// The order of the rules matters, because the first match wins. A rule with an empty user is taken
// as a community (v2c), and one with a user as a v3 user and passphrase. The protocol is matched
// without regard to case.
const char* const kMixed = R"([
    {"ip": "10.0.0.0/8", "protocol": "SSH", "user": "root", "password": "ssh-pass"},
    {"ip": "10.1.0.0/16", "protocol": "snmp", "user": "monitor", "password": "v3-passphrase"},
    {"ip": "10.0.0.0/8", "protocol": "SNMP", "user": "", "password": "community-ten"},
    {"ip": "0.0.0.0/0", "protocol": "SNMP", "user": "", "password": "community-all"},
    {"ip": "192.168.5.0/24", "protocol": "SNMP", "user": "ops", "password": "ops-passphrase"}])";

}  // namespace

class TestSnmpCredentials : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rule_for_node_data();
    void rule_for_node();
    void settings_reach_the_target();
    void from_the_vault();
    void older_readers_pass_an_snmp_rule_by();
};

void TestSnmpCredentials::rule_for_node_data()
{
    QTest::addColumn<QString>("rules");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("expected");
    const QString mixed = QString::fromUtf8(kMixed);
    QTest::newRow("v2c: first rule with an empty user") << mixed << "v2c" << "10.1.2.3" << "v2c:community-ten";
    QTest::newRow("v2c: one rule for the whole network") << mixed << "v2c" << "172.16.0.9" << "v2c:community-all";
    QTest::newRow("v2c: a v3 rule is passed over, never sent as a community")
        << mixed << "v2c" << "192.168.5.7" << "v2c:community-all";
    QTest::newRow("v3: first rule with a user, protocol in lower case") << mixed << "v3" << "10.1.2.3"
                                                                        << "v3:monitor:v3-passphrase:SHA";
    QTest::newRow("v3: other network") << mixed << "v3" << "192.168.5.7" << "v3:ops:ops-passphrase:SHA";
    QTest::newRow("v3: only communities match") << mixed << "v3" << "10.9.9.9" << "none";
    QTest::newRow("a host name is resolved first") << mixed << "v2c" << "localhost" << "v2c:community-all";
    QTest::newRow("an unresolvable node") << mixed << "v2c" << "node.invalid" << "none";
    QTest::newRow("no SNMP rule: never queried")
        << R"([{"ip": "0.0.0.0/0", "protocol": "SSH", "user": "", "password": "x"}])" << "v2c" << "10.0.0.1"
        << "none";
    // An ip field that is not an address or a network makes the rule match nothing.
    QTest::newRow("an unparsable SNMP rule") << R"([{"ip": "switches", "protocol": "SNMP", "password": "x"}])"
                                             << "v2c" << "10.0.0.1" << "none";
}

void TestSnmpCredentials::rule_for_node()
{
    QFETCH(QString, rules);
    QFETCH(QString, version);
    QFETCH(QString, node);
    QFETCH(QString, expected);
    SnmpSettings settings;
    settings.version = version;
    QCOMPARE(describe(snmp_target_from_rules(Json::parse(rules.toStdString()), node, settings)), expected);
}

void TestSnmpCredentials::settings_reach_the_target()
{
    SnmpSettings settings;
    settings.version = QStringLiteral("v3");
    settings.auth = QStringLiteral("SHA-256");
    // Seconds in the settings become milliseconds on the target (4 gives 4000), and retries 0 is
    // passed on as it is.
    settings.timeout_s = 4;
    settings.retries = 0;
    const auto target = snmp_target_from_rules(Json::parse(kMixed), QStringLiteral("localhost"), settings);
    QVERIFY(!target);  // localhost is not in 10.1/16 or 192.168.5/24
    const auto ops = snmp_target_from_rules(Json::parse(kMixed), QStringLiteral("192.168.5.1"), settings);
    QVERIFY(ops);
    QCOMPARE(ops->address, QStringLiteral("192.168.5.1"));
    QCOMPARE(ops->port, 161);
    QCOMPARE(ops->timeout_ms, 4000);
    QCOMPARE(ops->retries, 0);
    QCOMPARE(describe(ops), QStringLiteral("v3:ops:ops-passphrase:SHA-256"));
    const auto local = snmp_target_from_rules(Json::parse(kMixed), QStringLiteral("localhost"), SnmpSettings{});
    QVERIFY(local);
    QCOMPARE(local->address, QStringLiteral("127.0.0.1"));
    QCOMPARE(local->timeout_ms, 1000);
    QCOMPARE(local->retries, 2);
}

void TestSnmpCredentials::from_the_vault()
{
    QTemporaryDir dir;
    Keychain keychain(dir.path());
    // A Keychain with no vault created yet gives no target.
    QVERIFY(!snmp_target_for(&keychain, QStringLiteral("10.1.2.3"), SnmpSettings{}));  // no vault
    keychain.create_vault(QStringLiteral("master"));
    keychain.save_data(Json::parse(std::string(R"({"credentials": )") + kMixed + "}"));
    QCOMPARE(describe(snmp_target_for(&keychain, QStringLiteral("10.1.2.3"), SnmpSettings{})),
             QStringLiteral("v2c:community-ten"));
    QVERIFY(!snmp_target_for(nullptr, QStringLiteral("10.1.2.3"), SnmpSettings{}));
    // A second Keychain over the same directory sees that the vault exists, but since nothing here
    // opens it with its password, it gives no target.
    Keychain locked(dir.path());
    QVERIFY(locked.is_initialized());
    QVERIFY(!snmp_target_for(&locked, QStringLiteral("10.1.2.3"), SnmpSettings{}));
}

// The vault's format is unchanged: an "SNMP" rule is a rule like any other,
// and what read rules before it (the SSH lookup of mass runs, the
// connection dialog, the password manager) passes it by or keeps it as is.
void TestSnmpCredentials::older_readers_pass_an_snmp_rule_by()
{
    const Json document = Json::parse(R"({"credentials": [
        {"ip": "0.0.0.0/0", "protocol": "SNMP", "user": "", "password": "community-all"},
        {"ip": "127.0.0.0/8", "protocol": "SNMP", "user": "monitor", "password": "v3-passphrase"},
        {"ip": "127.0.0.1", "protocol": "SSH", "user": "admin", "password": "ssh-pass"}]})");
    const Json rules = rules_of(document);
    const auto ssh = ssh_cred_from_rules(rules, QStringLiteral("127.0.0.1"));
    QVERIFY(ssh);
    QCOMPARE(ssh->first, QStringLiteral("admin"));
    for (const char* protocol : {"SSH", "RDP", "VNC"}) {
        for (const Json& rule : find_matching_rules(QStringLiteral("127.0.0.1"), QString::fromLatin1(protocol), rules))
            QCOMPARE(rule_text(rule, "protocol"), QStringLiteral("SSH"));
    }

    QTemporaryDir dir;
    Keychain keychain(dir.path());
    keychain.create_vault(QStringLiteral("master"));
    keychain.save_data(document);

    // The connection dialog offers the SSH rule only.
    ConnectionDialog connect_dialog(QStringLiteral("127.0.0.1"), QStringLiteral("SSH"), &keychain);
    QCOMPARE(connect_dialog.matches.size(), 1);
    QCOMPARE(rule_text(connect_dialog.matches[0], "user"), QStringLiteral("admin"));

    // The password manager shows the rules and writes them back unchanged.
    PasswordsDialog manager(&keychain);
    // All three rules are listed, the SNMP ones included, with their protocol shown as stored.
    QCOMPARE(manager.table->rowCount(), 3);
    QCOMPARE(manager.table->item(0, PasswordsDialog::ColProtocol)->text(), QStringLiteral("SNMP"));
    manager.save_data();
    // Saving from the dialog must write back exactly what was loaded.
    QCOMPARE(js(keychain.load_data()), js(document));
}

KESTRUNE_TEST_MAIN(TestSnmpCredentials)
#include "test_snmp_credentials.moc"
