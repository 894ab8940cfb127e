// Hostile user names and passwords through the built commands, executed for
// real (bash, the system shell, the watcher's process start) with stub
// clients first on the PATH. Each stub records its arguments, the secret
// variables of its environment and, for xfreerdp, its standard input, then
// waits, so the test can look at every process's command line meanwhile.
#include "remote/client_command_builder.h"
#include "remote/process_watcher.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <thread>

namespace {

const char kStub[] = R"(#!/bin/bash
log=$KESTRUNE_STUB_LOG
name=${0##*/}
if [ "$name" = xterm ]; then shift; exec "$@"; fi
for v in SSHPASS VNC_PASSWORD VNC_USERNAME; do
  if [ "${!v+set}" = set ]; then printf '%s' "${!v}" >"$log/$name.env.$v"; fi
done
if [ "$name" = xfreerdp ]; then cat >"$log/$name.stdin"; fi
printf '%s\0' "$@" >"$log/$name.args.tmp" && mv "$log/$name.args.tmp" "$log/$name.args"
while [ ! -e "$log/release" ]; do sleep 0.05; done
)";

QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QStringList read_args(const QString& path)
{
    QByteArray data = read_file(path);
    QStringList out;
    if (data.endsWith('\0'))
        data.chop(1);
    else
        return {QStringLiteral("<missing>")};
    for (const QByteArray& a : data.split('\0'))
        out << QString::fromUtf8(a);
    return out;
}

// Pids whose command line holds `secret`.
QStringList processes_showing(const QByteArray& secret)
{
    QStringList found;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs);
    for (const QString& pid : pids)
        if (read_file(QStringLiteral("/proc/%1/cmdline").arg(pid)).contains(secret))
            found << pid;
    return found;
}

}  // namespace

class TestClientStubs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void hostile_values_arrive_unchanged_data();
    void hostile_values_arrive_unchanged();

private:
    QTemporaryDir bin_;
    QByteArray path_;
};

void TestClientStubs::initTestCase()
{
    QVERIFY(bin_.isValid());
    for (const char* name : {"xterm", "sshpass", "vncviewer", "krdc", "remmina", "xfreerdp"}) {
        QFile f(bin_.filePath(QString::fromLatin1(name)));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(kStub);
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    path_ = QFile::encodeName(bin_.path()) + ':' + qgetenv("PATH");
    qputenv("PATH", path_);
}

void TestClientStubs::hostile_values_arrive_unchanged_data()
{
    QTest::addColumn<QString>("proto");
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("as_root");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    const QList<QPair<QString, QString>> values = {
        {QStringLiteral("o'neil \"x\""), QStringLiteral("p a'ss\"$HOME;&`id` \\\n-Жук")},
        {QStringLiteral("-oProxyCommand=touch x"), QStringLiteral("$(touch pwned)|&&;<>*?~!#%^")},
        {QStringLiteral("юзер"), QStringLiteral("-p'@:/%41 ")},
    };
    int i = 0;
    for (const auto& [user, password] : values) {
        ++i;
        QTest::addRow("ssh %d", i) << "SSH" << "xterm" << false << user << password;
        QTest::addRow("ssh root %d", i) << "SSH" << "xterm" << true << user << password;
        QTest::addRow("rdp xfreerdp %d", i) << "RDP" << "xfreerdp" << false << user << password;
        QTest::addRow("rdp krdc %d", i) << "RDP" << "krdc" << false << user << password;
        QTest::addRow("rdp remmina %d", i) << "RDP" << "remmina" << false << user << password;
        QTest::addRow("vnc vncviewer %d", i) << "VNC" << "vncviewer" << false << user << password;
        QTest::addRow("vnc remmina %d", i) << "VNC" << "remmina" << false << user << password;
        QTest::addRow("vnc krdc %d", i) << "VNC" << "krdc" << false << user << password;
    }
}

void TestClientStubs::hostile_values_arrive_unchanged()
{
    QFETCH(QString, proto);
    QFETCH(QString, client);
    QFETCH(bool, as_root);
    QFETCH(QString, user);
    QFETCH(QString, password);
    const QString ip = QStringLiteral("host-$(x) 'q'");

    QTemporaryDir log;
    qputenv("KESTRUNE_STUB_LOG", QFile::encodeName(log.path()));
    ClientSettings settings;
    settings.terminal = settings.rdp_client = settings.vnc_client = client;
    const LaunchPlan plan = build_launch_plan({ip, proto, user, password, as_root}, QStringLiteral("Linux"), settings,
                                              [](const QString&) { return true; });
    QVERIFY(plan.watched);

    ClientOutcome outcome;
    std::thread runner([&] { outcome = run_client_process(*plan.watched); });
    const QString stub = client == QLatin1String("xterm") ? QStringLiteral("sshpass") : client;
    const QString args_file = log.filePath(stub + QStringLiteral(".args"));
    const bool arrived = QTest::qWaitFor([&] { return QFile::exists(args_file); }, 20000);
    QStringList showing;
    if (arrived)
        showing = processes_showing(password.toUtf8());
    QFile release(log.filePath(QStringLiteral("release")));
    release.open(QIODevice::WriteOnly);
    release.close();
    runner.join();
    QVERIFY2(arrived, qPrintable(watcher_message(outcome, *plan.watched, proto, password)));
    QCOMPARE(outcome.returncode, 0);

    // Where another channel exists the password stays off every command line.
    if (stub == QLatin1String("sshpass") || stub == QLatin1String("vncviewer") || stub == QLatin1String("xfreerdp"))
        QCOMPARE(showing, QStringList());

    const QStringList args = read_args(args_file);
    const auto env = [&](const char* var) {
        return QString::fromUtf8(read_file(log.filePath(stub + QStringLiteral(".env.") + QLatin1String(var))));
    };
    const auto url_parts = [](const QString& text) {
        const QUrl url(text, QUrl::StrictMode);
        return QStringList{url.scheme(), url.userName(QUrl::FullyDecoded), url.password(QUrl::FullyDecoded), url.host(QUrl::FullyDecoded)};
    };
    if (stub == QLatin1String("sshpass")) {
        QStringList expected = {QStringLiteral("-e"), QStringLiteral("ssh")};
        if (as_root)
            expected << QStringLiteral("-t");
        expected << QStringLiteral("-o") << QStringLiteral("StrictHostKeyChecking=accept-new") << QStringLiteral("--")
                 << user + u'@' + ip;
        QCOMPARE(args.mid(0, expected.size()), expected);
        QCOMPARE(env("SSHPASS"), password);
        if (as_root) {
            QCOMPARE(args.size(), expected.size() + 1);
            const QString remote = args.last();
            QVERIFY(remote.endsWith(QLatin1String(" | base64 -d | sudo -S true && exec sudo su -")));
            // What the remote shell makes of it: the password, byte for byte.
            const ClientOutcome decoded = run_client_process(ClientCommand::argument_list(
                {QStringLiteral("bash"), QStringLiteral("-c"), remote.section(QStringLiteral(" | sudo"), 0, 0)}));
            QCOMPARE(decoded.standard_output, password);
        } else {
            QCOMPARE(args.size(), expected.size());
        }
    } else if (stub == QLatin1String("xfreerdp")) {
        QCOMPARE(args, (QStringList{QStringLiteral("/v:") + ip, QStringLiteral("/u:") + user,
                                    QStringLiteral("/from-stdin:force"), QStringLiteral("/cert:tofu"),
                                    QStringLiteral("/dynamic-resolution"), QStringLiteral("+clipboard")}));
        QCOMPARE(read_file(log.filePath(QStringLiteral("xfreerdp.stdin"))), password.toUtf8() + '\n');
    } else if (stub == QLatin1String("vncviewer")) {
        QCOMPARE(args, QStringList{ip});
        QCOMPARE(env("VNC_PASSWORD"), password);
        QCOMPARE(env("VNC_USERNAME"), user);
    } else if (stub == QLatin1String("krdc") && proto == QLatin1String("VNC")) {
        QCOMPARE(args, QStringList{QStringLiteral("vnc://") + ip});
    } else {
        const QString scheme = proto.toLower();
        const QStringList expected_prefix = stub == QLatin1String("remmina") ? QStringList{QStringLiteral("-c")}
                                                                             : QStringList{};
        QCOMPARE(args.size(), expected_prefix.size() + 1);
        QCOMPARE(args.mid(0, expected_prefix.size()), expected_prefix);
        // The URL's own parts come back unchanged (the host here is no valid
        // host name, so only the credentials are compared).
        const QStringList parts = url_parts(QString(args.last()).replace(ip, QStringLiteral("h")));
        QCOMPARE(parts.mid(0, 3), (QStringList{scheme, user, password}));
    }
}

KESTRUNE_TEST_MAIN(TestClientStubs)
#include "test_client_stubs.moc"
