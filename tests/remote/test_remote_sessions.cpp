// Real clients against real servers on loopback, started the way the program
// starts them (launch_client with the settings of the AppConfig scope):
// xterm under Xvfb logs in to the test sshd (plain and root variant) and
// proves it by writing a marker file; vncviewer authenticates at the test
// TigerVNC server; xfreerdp against a closed port is reported.
#include "app/settings_scopes.h"
#include "remote/client_launcher.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <csignal>
#include <pwd.h>

namespace {

using Kind = Prompt::Kind;

struct Proc {
    QString pid;
    uint uid = 0;
    QByteArray cmdline;  // arguments separated by NUL
};

QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QList<Proc> processes()
{
    QList<Proc> out;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs);
    for (const QString& pid : pids) {
        Proc p{pid, 0, read_file(QStringLiteral("/proc/%1/cmdline").arg(pid))};
        for (const QByteArray& line : read_file(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
            if (line.startsWith("Uid:"))
                p.uid = line.mid(4).simplified().split(' ').value(0).toUInt();
        out << p;
    }
    return out;
}

// The first process not in `before` that fits, waiting up to `ms`.
std::optional<Proc> wait_for_new_process(const QSet<QString>& before, const std::function<bool(const Proc&)>& fits,
                                         int ms)
{
    std::optional<Proc> found;
    (void)QTest::qWaitFor(
        [&] {
            for (const Proc& p : processes())
                if (!before.contains(p.pid) && fits(p)) {
                    found = p;
                    return true;
                }
            return false;
        },
        ms);
    return found;
}

QSet<QString> current_pids()
{
    QSet<QString> out;
    for (const Proc& p : processes())
        out.insert(p.pid);
    return out;
}

QString run(const QString& program, const QStringList& args, const QByteArray& input = QByteArray())
{
    QProcess p;
    p.start(program, args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(20000);
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

// Types into one xterm window (it takes sent events: see initTestCase()).
// The text goes to xdotool on its standard input, not its command line.
void type_into(const QString& window, const QString& text)
{
    run(QStringLiteral("xdotool"),
        {QStringLiteral("type"), QStringLiteral("--window"), window, QStringLiteral("--delay"), QStringLiteral("20"),
         QStringLiteral("--file"), QStringLiteral("-")},
        text.toUtf8());
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("--window"), window, QStringLiteral("Return")});
}

QString env(const char* name) { return qEnvironmentVariable(name); }

}  // namespace

class TestRemoteSessions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void ssh_session_in_xterm_data();
    void ssh_session_in_xterm();
    void vncviewer_authenticates();
    void failing_xfreerdp_is_reported();

private:
    QTemporaryDir resources_;
    std::unique_ptr<QTemporaryDir> markers_;

    void set_client(const char* key, const char* value)
    {
        open_settings_scope(QStringLiteral("AppConfig"))->setValue(QLatin1String(key), QLatin1String(value));
    }
};

void TestRemoteSessions::initTestCase()
{
    if (env("KESTRUNE_XVFB_DISPLAY").isEmpty())
        QSKIP("no test display (scripts/services/xvfb.sh)");
    qputenv("DISPLAY", env("KESTRUNE_XVFB_DISPLAY").toLocal8Bit());
    // xterm ignores synthetic key events unless told otherwise; with this it
    // takes xdotool's typing without holding the display's focus.
    QFile xres(resources_.filePath(QStringLiteral("xterm.ad")));
    QVERIFY(xres.open(QIODevice::WriteOnly));
    xres.write("*allowSendEvents: true\n");
    xres.close();
    qputenv("XENVIRONMENT", QFile::encodeName(xres.fileName()));
    // The instance name of the xterm this test starts, to find its window.
    qputenv("RESOURCE_NAME", QByteArray("kestrune-e2e-") + QByteArray::number(QCoreApplication::applicationPid()));

    markers_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/kestrune-markers-XXXXXX"));
    QVERIFY(markers_->isValid());
    // The remote account (another user) writes its marker here.
    QFile::setPermissions(markers_->path(), QFileDevice::Permissions(0x7777));
}

void TestRemoteSessions::ssh_session_in_xterm_data()
{
    QTest::addColumn<bool>("as_root");
    QTest::newRow("plain") << false;
    QTest::newRow("root") << true;
}

void TestRemoteSessions::ssh_session_in_xterm()
{
    QFETCH(bool, as_root);
    const QString host = env("KESTRUNE_SSH_HOST"), user = env("KESTRUNE_SSH_USER"),
                  password = env("KESTRUNE_SSH_PASSWORD");
    if (host.isEmpty())
        QSKIP("no test sshd (scripts/services/sshd.sh)");
    const passwd* account = getpwnam(user.toLocal8Bit().constData());
    QVERIFY(account);
    const uint remote_uid = account->pw_uid;

    set_client("terminal", "xterm");
    ScriptedPrompts prompts;
    const QSet<QString> before = current_pids();
    launch_client(nullptr, {host, QStringLiteral("SSH"), user, password, as_root});

    // A first xterm on a busy machine (sanitizer builds beside it) has
    // taken more than 20 s to map its window.
    QString window;
    const bool mapped = QTest::qWaitFor(
        [&] {
            window = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--classname"),
                                                     qEnvironmentVariable("RESOURCE_NAME")})
                         .section(u'\n', 0, 0);
            return !window.isEmpty();
        },
        60000);
    QVERIFY2(mapped, qPrintable(QStringLiteral("no xterm window; running xterms: ") +
                                run(QStringLiteral("pgrep"), {QStringLiteral("-a"), QStringLiteral("xterm")})));

    // The remote side runs on this machine: its processes show how far the
    // login has come, so nothing is typed before it is read.
    const auto login_shell = [](uint uid) {
        return [uid](const Proc& p) { return p.uid == uid && p.cmdline == QByteArray("-bash", 6); };
    };
    QString marker;
    if (!as_root) {
        QVERIFY2(wait_for_new_process(before, login_shell(remote_uid), 30000), "no remote login shell");
        marker = markers_->filePath(QStringLiteral("plain"));
        QTest::qWait(500);
        type_into(window, QStringLiteral("id -un > %1; exit").arg(marker));
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromLocal8Bit(read_file(marker)), user + u'\n', 20000);
    } else {
        // The first sudo took the password from the command; the test
        // account's sudo keeps no ticket (timestamp_timeout=0), so the
        // following "sudo su -" asks once more on the terminal.
        const auto sudo_su = [](const Proc& p) { return p.cmdline == QByteArray("sudo\0su\0-", 10); };
        QVERIFY2(wait_for_new_process(before, sudo_su, 30000), "sudo -S did not accept the password");
        QTest::qWait(1000);
        type_into(window, password);
        QVERIFY2(wait_for_new_process(before, login_shell(0), 30000), "no root login shell");
        marker = markers_->filePath(QStringLiteral("root"));
        QTest::qWait(500);
        type_into(window, QStringLiteral("id -u > %1; exit").arg(marker));
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromLocal8Bit(read_file(marker)), QStringLiteral("0\n"), 20000);
    }
    QFile::remove(marker);

    // The session ended normally: the watcher finishes without a message.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
    QTest::qWait(100);
    QCOMPARE(prompts.count(Kind::Error), 0);
}

void TestRemoteSessions::vncviewer_authenticates()
{
    const QString target = env("KESTRUNE_VNC_TARGET"), log_path = env("KESTRUNE_VNC_LOG");
    if (target.isEmpty())
        QSKIP("no test VNC server (scripts/services/vnc.sh)");
    set_client("vnc_client", "vncviewer");
    ScriptedPrompts prompts;
    const qsizetype log_start = read_file(log_path).size();
    const QSet<QString> before = current_pids();
    launch_client(nullptr, {target, QStringLiteral("VNC"), QString(), env("KESTRUNE_VNC_PASSWORD"), false});

    // After VncAuth the server sends its pixel format: only an authenticated
    // client gets that far.
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QByteArray log = read_file(log_path).mid(log_start);
            return log.contains("Server default pixel format") || log.contains("Authentication failure");
        },
        20000));
    const QByteArray log = read_file(log_path).mid(log_start);
    QVERIFY2(!log.contains("Authentication failure"), log.constData());
    QVERIFY(log.contains("Client requests security type VncAuth"));

    const auto viewer = wait_for_new_process(before, [&](const Proc& p) {
        return p.cmdline == QByteArray("vncviewer\0", 10) + target.toUtf8() + '\0';
    }, 5000);
    QVERIFY(viewer);
    ::kill(viewer->pid.toInt(), SIGTERM);
    QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
    QTest::qWait(100);
}

void TestRemoteSessions::failing_xfreerdp_is_reported()
{
    set_client("rdp_client", "xfreerdp");
    ScriptedPrompts prompts;
    const QString password = QStringLiteral("Rdp-Secret-42");
    launch_client(nullptr, {QStringLiteral("127.0.0.1:1"), QStringLiteral("RDP"), QStringLiteral("admin"), password,
                            false});
    QTRY_COMPARE_WITH_TIMEOUT(prompts.count(Kind::Error), 1, 30000);
    const Prompt& report = prompts.last();
    QCOMPARE(report.title, QStringLiteral("Ошибка RDP"));
    QVERIFY2(report.text.startsWith(QStringLiteral("Процесс RDP внезапно завершился:\n\nКод возврата: ")),
             qPrintable(report.text));
    QVERIFY(!report.text.startsWith(QStringLiteral("Процесс RDP внезапно завершился:\n\nКод возврата: 0\n")));
    QVERIFY(!report.text.contains(password));
}

KESTRUNE_TEST_MAIN(TestRemoteSessions)
#include "test_remote_sessions.moc"
