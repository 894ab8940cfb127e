/*
 * Tests resolve_ipv4, which yields the first IPv4 address for a host name or address text, or
 * nothing. A data-driven test runs against the machine's own resolver setup. Two tests need fixed
 * contents of /etc/hosts and /etc/resolv.conf. For those, the parent process writes both files to
 * a temporary folder and reruns this test binary, limited to one test function, inside a private
 * mount namespace where the files are bind-mounted over the system ones. The child sees the
 * KESTRUNE_PRIVATE_HOSTS variable and takes the branch with the real checks, while the parent only
 * judges the child's exit and output.
 */
#include "common/ipv4.h"
#include "support/test_main.h"

#include <QNetworkDatagram>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <unistd.h>

namespace {
// Set in the child that runs inside a private mount namespace whose /etc/hosts
// and /etc/resolv.conf are the test's own files; the resolver it names is a
// socket of the child's on loopback.
const char* const kPrivateHosts = "KESTRUNE_PRIVATE_HOSTS";
// resolv.conf names this loopback address as the only nameserver, and the child listens on its UDP
// port 53 to catch any query.
const char* const kTrapResolver = "127.0.0.53";
}  // namespace

class TestIpv4 : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void resolves_to_first_ipv4_data();
    void resolves_to_first_ipv4();
    void cyrillic_name_from_hosts_entry();
    void addresses_ask_no_resolver();

private:
    static void run_in_private_namespace(const char* test_function);
};

void TestIpv4::resolves_to_first_ipv4_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("expected");  // empty: no address
    QTest::newRow("dotted address") << "127.0.0.2" << "127.0.0.2";
    // A two-part numeric form counts as an address: 127.1 means 127.0.0.1.
    QTest::newRow("short numeric form") << "127.1" << "127.0.0.1";
    QTest::newRow("hosts name") << "localhost" << "127.0.0.1";
    QTest::newRow("reserved invalid domain") << "no-such-host.invalid" << "";
    QTest::newRow("cyrillic name without entry") << "нет-такого.invalid" << "";
    QTest::newRow("empty") << "" << "";
    // An IPv6 literal has no IPv4 form, so the result is empty.
    QTest::newRow("IPv6 only") << "::1" << "";
}

void TestIpv4::resolves_to_first_ipv4()
{
    QFETCH(QString, host);
    QFETCH(QString, expected);
    const std::optional<QString> got = resolve_ipv4(host);
    QCOMPARE(got.value_or(QString()), expected);
}

void TestIpv4::cyrillic_name_from_hosts_entry()
{
    if (qEnvironmentVariableIsSet(kPrivateHosts)) {
        QCOMPARE(resolve_ipv4(QStringLiteral("сервер.рф")).value_or(QString()), QStringLiteral("127.0.0.7"));
        // Upper case must reach the same entry, which the private hosts file lists only in ASCII
        // form at 127.0.0.7.
        QCOMPARE(resolve_ipv4(QStringLiteral("СЕРВЕР.РФ")).value_or(QString()), QStringLiteral("127.0.0.7"));
        QCOMPARE(resolve_ipv4(QStringLiteral("другой.рф")).value_or(QString()), QString());
        return;
    }
    // Outside the namespace, the test only starts its child copy and checks how it ended.
    run_in_private_namespace("cyrillic_name_from_hosts_entry");
}

void TestIpv4::addresses_ask_no_resolver()
{
    if (qEnvironmentVariableIsSet(kPrivateHosts)) {
        QUdpSocket resolver;
        // Binding port 53 needs the root rights that run_in_private_namespace requires.
        QVERIFY(resolver.bind(QHostAddress(QString::fromLatin1(kTrapResolver)), 53));
        for (const char* address : {"127.0.0.2", "10.255.0.9", "127.1"})
            QVERIFY(resolve_ipv4(QString::fromLatin1(address)).has_value());
        QVERIFY(!resolve_ipv4(QStringLiteral("::1")).has_value());
        QVERIFY2(!resolver.hasPendingDatagrams(), "an address was sent to the resolver");
        // The trap works: a name that is not in hosts does reach it.
        QVERIFY(!resolve_ipv4(QStringLiteral("not-in-hosts.invalid")).has_value());
        // No reply is ever sent, so this lookup fails after the one-second, single-attempt limit
        // set in resolv.conf.
        QVERIFY(resolver.hasPendingDatagrams());
        return;
    }
    run_in_private_namespace("addresses_ask_no_resolver");
}

void TestIpv4::run_in_private_namespace(const char* test_function)
{
    if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("needs root and unshare(1) for a private mount namespace");
    QTemporaryDir dir;
    QFile hosts(dir.filePath(QStringLiteral("hosts")));
    QVERIFY(hosts.open(QIODevice::WriteOnly));
    // Resolvers hold internationalised names in their ASCII form.
    hosts.write("127.0.0.1 localhost\n127.0.0.7 xn--b1afb6bcb.xn--p1ai\n");
    hosts.close();
    QFile resolv(dir.filePath(QStringLiteral("resolv.conf")));
    QVERIFY(resolv.open(QIODevice::WriteOnly));
    resolv.write(QByteArray("nameserver ") + kTrapResolver + "\noptions timeout:1 attempts:1\n");
    resolv.close();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kPrivateHosts), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // In the script, "$1" to "$4" are the hosts file, resolv.conf, this binary and the test
    // function, and the "sh" before them fills $0. exec replaces the shell with the binary, which
    // still runs inside the namespace.
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
                 QStringLiteral("-c"),
                 QStringLiteral("mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/resolv.conf && exec \"$3\" \"$4\""),
                 QStringLiteral("sh"), hosts.fileName(), resolv.fileName(), QCoreApplication::applicationFilePath(),
                 QString::fromLatin1(test_function)});
    QVERIFY(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    // Standard output and error are merged, so on failure the message shows the child's whole test
    // log.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
    // QtTest also exits with 0 when a function is skipped, so the PASS line for this function is
    // required as well.
    QVERIFY2(output.contains(QByteArray("PASS   : TestIpv4::") + test_function), output.constData());
}

KESTRUNE_TEST_MAIN(TestIpv4)
#include "test_ipv4.moc"
