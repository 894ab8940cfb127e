// Rule matching as a table of cases, the network parser, and the
// silent SSH lookup.
#include "keychain/credential_rules.h"
#include "keychain/keychain.h"
#include "support/test_main.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

// Json is compared as its text: QCOMPARE cannot take ordered_json itself.
QString js(const Json& j) { return QString::fromStdString(j.dump()); }

// "user" of each rule, joined with ",", to compare lists of matches briefly.
QString users_of(const QList<Json>& rules)
{
    QStringList users;
    for (const Json& r : rules)
        users << rule_text(r, "user");
    return users.join(u',');
}

}  // namespace

class TestCredentialRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void matching_data();
    void matching();
    void network_parser_data();
    void network_parser();
    void rule_text_is_python_str();
    void rules_of_documents();
    void silent_lookup_absent_or_locked_returns_nothing();
    void silent_lookup_takes_first_ssh_match();
};

void TestCredentialRules::matching_data()
{
    // Rules are kept as JSON text so each row stays readable; matching() parses them.
    QTest::addColumn<QString>("rules");  // JSON array
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<QString>("matches");  // users of every match, in rule order

    const QString two = QStringLiteral(R"([{"ip": "10.0.0.0/8", "protocol": "SSH", "user": "a"},
                                           {"ip": "10.1.2.3", "protocol": "SSH", "user": "b"}])");
    // A target inside both networks yields every matching rule in list order, not by prefix
    // length: the /8 rule a comes before the /32 rule b.
    QTest::newRow("part example: both, in rule order") << two << "10.1.2.3" << "SSH" << "a,b";
    QTest::newRow("part example: only the /8") << two << "10.9.9.9" << "SSH" << "a";
    // The same address with another protocol matches nothing, so the expected list is empty.
    QTest::newRow("part example: other protocol") << two << "10.1.2.3" << "RDP" << "";

    const QString wide = QStringLiteral(R"([{"ip": "192.168.1.77/24", "protocol": "SSH", "user": "w"}])");
    QTest::newRow("host bits ignored") << wide << "192.168.1.5" << "SSH" << "w";
    QTest::newRow("host bits ignored, outside") << wide << "192.168.2.5" << "SSH" << "";
    const QString one = QStringLiteral(R"([{"ip": "192.168.1.77", "protocol": "SSH", "user": "o"}])");
    // Without a slash the rule covers that single address only.
    QTest::newRow("bare address is /32, same") << one << "192.168.1.77" << "SSH" << "o";
    QTest::newRow("bare address is /32, other") << one << "192.168.1.5" << "SSH" << "";

    // /0 covers every IPv4 address, loopback and broadcast included.
    const QString all = QStringLiteral(R"([{"ip": "0.0.0.0/0", "protocol": "VNC", "user": "any"}])");
    QTest::newRow("0.0.0.0/0, private") << all << "10.0.0.1" << "VNC" << "any";
    QTest::newRow("0.0.0.0/0, loopback") << all << "127.0.0.1" << "VNC" << "any";
    QTest::newRow("0.0.0.0/0, broadcast") << all << "255.255.255.255" << "VNC" << "any";

    const QString mask = QStringLiteral(R"([{"ip": "10.0.0.0/255.0.0.0", "protocol": "RDP", "user": "m"}])");
    QTest::newRow("dotted netmask, inside") << mask << "10.200.1.1" << "RDP" << "m";
    QTest::newRow("dotted netmask, outside") << mask << "11.0.0.1" << "RDP" << "";
    const QString hostmask = QStringLiteral(R"([{"ip": "10.0.0.0/0.0.0.255", "protocol": "SSH", "user": "h"}])");
    QTest::newRow("host mask, inside") << hostmask << "10.0.0.9" << "SSH" << "h";
    QTest::newRow("host mask, outside") << hostmask << "10.0.1.9" << "SSH" << "";
    // A leading zero in the prefix is read as decimal 24, unlike a leading zero in an octet, which
    // the bad list below rejects.
    QTest::newRow("prefix with leading zero")
        << QStringLiteral(R"([{"ip": "10.0.0.0/024", "protocol": "SSH", "user": "z"}])") << "10.0.0.200" << "SSH"
        << "z";
    QTest::newRow("blanks around the address")
        << QStringLiteral(R"([{"ip": "  10.0.0.5 ", "protocol": "SSH", "user": "t"}])") << "10.0.0.5" << "SSH"
        << "t";

    // Every entry but the last is a host name, an out-of-range octet or prefix, IPv6, a
    // non-contiguous mask, malformed slashes or octets, blank or missing, a number instead of a
    // string, or not an object at all; each is skipped without an error, so only good matches.
    const QString bad = QStringLiteral(R"([
        {"ip": "server.example", "protocol": "SSH", "user": "name"},
        {"ip": "10.0.0.256", "protocol": "SSH", "user": "octet"},
        {"ip": "10.0.0.0/33", "protocol": "SSH", "user": "prefix"},
        {"ip": "::1", "protocol": "SSH", "user": "v6"},
        {"ip": "::ffff:10.0.0.1/128", "protocol": "SSH", "user": "mapped"},
        {"ip": "10.0.0.0/255.0.255.0", "protocol": "SSH", "user": "gapmask"},
        {"ip": "10.0.0.0/8/8", "protocol": "SSH", "user": "slashes"},
        {"ip": "10.0.0.0/", "protocol": "SSH", "user": "noprefix"},
        {"ip": "010.0.0.1", "protocol": "SSH", "user": "zero"},
        {"ip": "10.0.1", "protocol": "SSH", "user": "three"},
        {"ip": "10.0.0.1 /32", "protocol": "SSH", "user": "inner"},
        {"ip": "", "protocol": "SSH", "user": "empty"},
        {"ip": "   ", "protocol": "SSH", "user": "blank"},
        {"protocol": "SSH", "user": "noip"},
        {"ip": 167772161, "protocol": "SSH", "user": "number"},
        "not a rule",
        {"ip": "10.0.0.1", "protocol": "SSH", "user": "good"}])");
    QTest::newRow("unparsable rules skipped silently") << bad << "10.0.0.1" << "SSH" << "good";

    // Case is ignored on both sides of the protocol comparison but blanks are not, and a rule
    // without a protocol is not matched.
    const QString protos = QStringLiteral(R"([
        {"ip": "10.0.0.1", "protocol": "ssh", "user": "lower"},
        {"ip": "10.0.0.1", "protocol": " SSH", "user": "blank"},
        {"ip": "10.0.0.1", "user": "missing"},
        {"ip": "10.0.0.1", "protocol": "RDP", "user": "rdp"},
        {"ip": "10.0.0.1", "protocol": "Ssh", "user": "mixed"}])");
    QTest::newRow("protocol case ignored, blanks not") << protos << "10.0.0.1" << "SSH" << "lower,mixed";
    QTest::newRow("requested protocol in lower case") << protos << "10.0.0.1" << "ssh" << "lower,mixed";

    const QString loop = QStringLiteral(R"([{"ip": "127.0.0.1", "protocol": "SSH", "user": "lo"}])");
    // The target is resolved to an IPv4 address before matching, so localhost and the short form
    // 127.1 both land on 127.0.0.1.
    QTest::newRow("host name resolves first") << loop << "localhost" << "SSH" << "lo";
    QTest::newRow("short numeric form resolves") << loop << "127.1" << "SSH" << "lo";
    QTest::newRow("unresolvable target") << all << "no-such-host.invalid" << "VNC" << "";
    QTest::newRow("IPv6 target") << all << "::1" << "VNC" << "";
    QTest::newRow("empty target") << all << "" << "VNC" << "";
    QTest::newRow("no rules") << QStringLiteral("[]") << "10.0.0.1" << "SSH" << "";
}

void TestCredentialRules::matching()
{
    QFETCH(QString, rules);
    QFETCH(QString, target);
    QFETCH(QString, protocol);
    QFETCH(QString, matches);
    // Json::parse throws on malformed text, so every rules string in the table must be valid JSON
    // even where its entries are not valid rules.
    const Json list = Json::parse(rules.toStdString());
    QCOMPARE(users_of(find_matching_rules(target, protocol, list)), matches);
    const auto first = find_first_matching_rule(target, protocol, list);
    // section(',', 0, 0) takes the first expected user, e.g. "a" from "a,b", or an empty string
    // when nothing matches, which is what a missing first match is compared with.
    QCOMPARE(first ? rule_text(*first, "user") : QString(), matches.section(u',', 0, 0));
}

void TestCredentialRules::network_parser_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("network");  // address/prefix after parsing
    QTest::newRow("plain") << "10.1.2.3" << true << "10.1.2.3/32";
    // Host bits are cleared, as with a non-strict network parse.
    QTest::newRow("non-strict") << "192.168.1.77/24" << true << "192.168.1.0/24";
    QTest::newRow("zero prefix") << "1.2.3.4/0" << true << "0.0.0.0/0";
    QTest::newRow("netmask") << "172.16.5.4/255.255.0.0" << true << "172.16.0.0/16";
    // An all-ones netmask keeps every bit of the address.
    QTest::newRow("all-ones netmask is /32") << "172.16.5.4/255.255.255.255" << true << "172.16.5.4/32";
    QTest::newRow("zero netmask is /0") << "172.16.5.4/0.0.0.0" << true << "0.0.0.0/0";
    QTest::newRow("host mask") << "172.16.5.4/0.0.255.255" << true << "172.16.0.0/16";
    QTest::newRow("octet 256") << "10.0.0.256" << false << "";
    QTest::newRow("prefix 33") << "10.0.0.0/33" << false << "";
    // A sign, more than three digits in an octet, or a wrong count of octets is refused.
    QTest::newRow("negative prefix") << "10.0.0.0/-1" << false << "";
    QTest::newRow("plus prefix") << "10.0.0.0/+8" << false << "";
    QTest::newRow("long octet") << "10.0.0.0001" << false << "";
    QTest::newRow("five octets") << "1.2.3.4.5" << false << "";
    QTest::newRow("empty octet") << "1..3.4" << false << "";
    // Only ASCII digits count: U+0664 is a digit in Unicode but must not parse.
    QTest::newRow("arabic-indic digit") << QStringLiteral("1.2.3.\u0664") << false << "";
    QTest::newRow("ipv6") << "fe80::/64" << false << "";
}

void TestCredentialRules::network_parser()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QString, network);
    // An empty optional means the text was rejected.
    const auto n = parse_ipv4_network(text);
    QCOMPARE(n.has_value(), ok);
    if (ok) {
        const std::uint32_t a = n->address;
        const QString got = QStringLiteral("%1.%2.%3.%4/%5")
                                .arg(a >> 24)
                                .arg((a >> 16) & 255)
                                .arg((a >> 8) & 255)
                                .arg(a & 255)
                                .arg(n->prefix);
        QCOMPARE(got, network);
    }
}

void TestCredentialRules::rule_text_is_python_str()
{
    // Non-string values are rendered the way Python's str() prints them: true as True, null as
    // None.
    const Json rule = Json::parse(R"({"s": "текст", "n": 5, "f": 1.5, "t": true, "z": null})");
    QCOMPARE(rule_text(rule, "s"), QStringLiteral("текст"));
    QCOMPARE(rule_text(rule, "n"), QStringLiteral("5"));
    QCOMPARE(rule_text(rule, "f"), QStringLiteral("1.5"));
    QCOMPARE(rule_text(rule, "t"), QStringLiteral("True"));
    QCOMPARE(rule_text(rule, "z"), QStringLiteral("None"));
    // A missing key gives a null QString unless a default is passed.
    QCOMPARE(rule_text(rule, "missing"), QString());
    QCOMPARE(rule_text(rule, "missing", QStringLiteral("SSH")), QStringLiteral("SSH"));
}

void TestCredentialRules::rules_of_documents()
{
    // rules_of gives an empty array when the document has no credentials key, when credentials is
    // not an array, or when the document is itself an array.
    QCOMPARE(js(rules_of(Json::object())), js(Json::array()));
    QCOMPARE(rules_of(Json::parse(R"({"credentials": [{"ip": "1.2.3.4"}]})")).size(), std::size_t(1));
    QCOMPARE(js(rules_of(Json::parse(R"({"credentials": "x"})"))), js(Json::array()));
    QCOMPARE(js(rules_of(Json::parse("[1, 2]"))), js(Json::array()));
}

void TestCredentialRules::silent_lookup_absent_or_locked_returns_nothing()
{
    // A null keychain is accepted and yields no credential.
    QVERIFY(!resolve_ssh_cred_silently(nullptr, QStringLiteral("127.0.0.1")));
    // QTemporaryDir replaces XXXXXX with a unique suffix and deletes the folder when dir leaves
    // scope.
    QTemporaryDir dir(test_home() + QStringLiteral("/rules-XXXXXX"));
    // No .key exists here, so this keychain has no vault.
    Keychain absent(dir.path());
    QVERIFY(!resolve_ssh_cred_silently(&absent, QStringLiteral("127.0.0.1")));
    // A folder where the file would be: a locked lookup must not read it.
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral(".key")));
    // A directory at the key path still counts as initialized, yet the keychain stays locked, so
    // the lookup must return nothing without reading.
    Keychain locked(dir.path());
    QVERIFY(locked.is_initialized());
    QVERIFY(!resolve_ssh_cred_silently(&locked, QStringLiteral("127.0.0.1")));
}

void TestCredentialRules::silent_lookup_takes_first_ssh_match()
{
    QTemporaryDir dir(test_home() + QStringLiteral("/rules-XXXXXX"));
    Keychain k(dir.path());
    // create_vault leaves k unlocked, so save_data writes at once.
    k.create_vault(QStringLiteral("pw"));
    k.save_data(Json::parse(R"({"credentials": [
        {"ip": "10.0.0.0/8", "protocol": "RDP", "user": "rdp", "password": "r"},
        {"ip": "10.0.0.0/8", "protocol": "SSH", "user": "a", "password": "pa"},
        {"ip": "10.1.2.3", "protocol": "SSH", "user": "b", "password": "pb"},
        {"ip": "127.0.0.0/8", "protocol": "ssh"}]})"));

    // The result is a pair of user and password.
    const auto first = resolve_ssh_cred_silently(&k, QStringLiteral("10.1.2.3"));
    QVERIFY(first);
    QCOMPARE(first->first, QStringLiteral("a"));
    QCOMPARE(first->second, QStringLiteral("pa"));
    // Missing user and password: an empty pair is still a match.
    const auto empty = resolve_ssh_cred_silently(&k, QStringLiteral("localhost"));
    QVERIFY(empty);
    QCOMPARE(empty->first, QString());
    QCOMPARE(empty->second, QString());
    // An address outside every SSH rule and a name that does not resolve both give nothing.
    QVERIFY(!resolve_ssh_cred_silently(&k, QStringLiteral("192.168.0.1")));
    QVERIFY(!resolve_ssh_cred_silently(&k, QStringLiteral("nowhere.invalid")));
}

KESTRUNE_TEST_MAIN(TestCredentialRules)
#include "test_credential_rules.moc"
