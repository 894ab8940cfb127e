#include "common/ipv4.h"
#include "support/test_main.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

namespace {
// Set in the child that runs inside a private mount namespace whose /etc/hosts
// is the test's own file.
const char* const kPrivateHosts = "KESTRUNE_PRIVATE_HOSTS";
}  // namespace

class TestIpv4 : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void resolves_to_first_ipv4_data();
    void resolves_to_first_ipv4();
    void cyrillic_name_from_hosts_entry();
};

void TestIpv4::resolves_to_first_ipv4_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("expected");  // empty: no address
    QTest::newRow("dotted address") << "127.0.0.2" << "127.0.0.2";
    QTest::newRow("short numeric form") << "127.1" << "127.0.0.1";
    QTest::newRow("hosts name") << "localhost" << "127.0.0.1";
    QTest::newRow("reserved invalid domain") << "no-such-host.invalid" << "";
    QTest::newRow("cyrillic name without entry") << "нет-такого.invalid" << "";
    QTest::newRow("empty") << "" << "";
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
        QCOMPARE(resolve_ipv4(QStringLiteral("СЕРВЕР.РФ")).value_or(QString()), QStringLiteral("127.0.0.7"));
        QCOMPARE(resolve_ipv4(QStringLiteral("другой.рф")).value_or(QString()), QString());
        return;
    }
    if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("needs root and unshare(1) for a private mount namespace");
    QTemporaryDir dir;
    QFile hosts(dir.filePath(QStringLiteral("hosts")));
    QVERIFY(hosts.open(QIODevice::WriteOnly));
    // Resolvers hold internationalised names in their ASCII form.
    hosts.write("127.0.0.1 localhost\n127.0.0.7 xn--b1afb6bcb.xn--p1ai\n");
    hosts.close();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kPrivateHosts), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
                 QStringLiteral("-c"), QStringLiteral("mount --bind \"$1\" /etc/hosts && exec \"$2\" cyrillic_name_from_hosts_entry"),
                 QStringLiteral("sh"), hosts.fileName(), QCoreApplication::applicationFilePath()});
    QVERIFY(child.waitForFinished(60000));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
    QVERIFY2(output.contains("PASS   : TestIpv4::cyrillic_name_from_hosts_entry"), output.constData());
}

KESTRUNE_TEST_MAIN(TestIpv4)
#include "test_ipv4.moc"
