// The client command of every protocol, system and client choice as a pure
// function, the terminal fallback, the quoting for bash and for cmd.exe, and
// the command text with its password mask.
#include "remote/client_command_builder.h"
#include "remote/shell_quote.h"
#include "support/test_main.h"

#include <QTest>
#include <stdexcept>

namespace {

// The whole command in one line: its text, then the secret channels.
QString describe(const std::optional<ClientCommand>& cmd)
{
    if (!cmd)
        return QStringLiteral("-");
    QString out = cmd->text();
    for (const auto& [key, value] : cmd->environment)
        out += QStringLiteral(" {%1=%2}").arg(key, value);
    if (cmd->standard_input)
        out += QStringLiteral(" <%1>").arg(QString::fromUtf8(*cmd->standard_input));
    return out;
}

const ProgramLookup all_installed = [](const QString&) { return true; };

// A password and a user name that break every naive quoting.
const QString kHostilePassword = QStringLiteral("p a'ss\"$HOME;&`id`\nЖ");
const QString kHostileUser = QStringLiteral("o'neil $x");

// Splits a line the way cmd.exe and then the program's argument parser
// would: one level of "^" escapes per cmd.exe, then the argument rules of
// CommandLineToArgvW. Only what quote_cmd_start_word produces is handled.
QString uncaret(const QString& text)
{
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == u'^' && i + 1 < text.size())
            ++i;
        out += text[i];
    }
    return out;
}

QStringList parse_argv(const QString& line)
{
    QStringList args;
    QString current;
    bool quoted = false, any = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (c == u'\\') {
            int n = 0;
            while (i < line.size() && line[i] == u'\\') {
                ++n;
                ++i;
            }
            if (i < line.size() && line[i] == u'"') {
                current += QString(n / 2, u'\\');
                if (n % 2) {
                    current += u'"';
                } else {
                    quoted = !quoted;
                    any = true;
                }
            } else {
                current += QString(n, u'\\');
                --i;
            }
        } else if (c == u'"') {
            quoted = !quoted;
            any = true;
        } else if (c == u' ' && !quoted) {
            if (any || !current.isEmpty())
                args << current;
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    if (any || !current.isEmpty())
        args << current;
    return args;
}

}  // namespace

class TestClientCommandBuilder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void commands_data();
    void commands();
    void terminal_fallback_data();
    void terminal_fallback();
    void posix_quoting_data();
    void posix_quoting();
    void cmd_quoting_keeps_one_word_data();
    void cmd_quoting_keeps_one_word();
    void cmd_quoting_refuses_line_breaks();
    void command_text_masks_password();
};

void TestClientCommandBuilder::commands_data()
{
    QTest::addColumn<QString>("system");
    QTest::addColumn<QString>("proto");
    QTest::addColumn<QString>("client");  // terminal, rdp_client or vnc_client, by protocol
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("as_root");
    QTest::addColumn<QString>("watched");
    QTest::addColumn<QString>("clipboard");  // "-" when untouched

    const auto ssh = [](const QString& terminal, const QString& option, const QString& cmd_str) {
        return QStringLiteral("['%1', '%2', 'bash', '-c', '%3']").arg(terminal, option, cmd_str);
    };
    const QString plain = QStringLiteral("sshpass -e ssh -o StrictHostKeyChecking=accept-new -- admin@10.0.0.5");

    QTest::newRow("ssh konsole") << "Linux" << "SSH" << "konsole" << "admin" << "pw" << false
                                 << ssh("konsole", "-e", plain) + " {SSHPASS=pw}" << "-";
    for (const char* t : {"kitty", "alacritty", "xterm"})
        QTest::addRow("ssh %s", t) << "Linux" << "SSH" << t << "admin" << "pw" << false
                                   << ssh(t, "-e", plain) + " {SSHPASS=pw}" << "-";
    QTest::newRow("ssh xfce4-terminal uses -x")
        << "Linux" << "SSH" << "xfce4-terminal" << "admin" << "pw" << false
        << ssh("xfce4-terminal", "-x", plain) + " {SSHPASS=pw}" << "-";
    QTest::newRow("ssh gnome-terminal takes the command after --")
        << "Linux" << "SSH" << "gnome-terminal" << "admin" << "pw" << false
        << ssh("gnome-terminal", "--", plain) + " {SSHPASS=pw}" << "-";
    QTest::newRow("ssh unknown terminal falls back to konsole")
        << "Linux" << "SSH" << "urxvt" << "admin" << "pw" << false << ssh("konsole", "-e", plain) + " {SSHPASS=pw}"
        << "-";
    // base64("pw") = cHc=
    QTest::newRow("ssh as root")
        << "Linux" << "SSH" << "xterm" << "admin" << "pw" << true
        << ssh("xterm", "-e",
               "sshpass -e ssh -t -o StrictHostKeyChecking=accept-new -- admin@10.0.0.5 "
               "'echo cHc= | base64 -d | sudo -S true && exec sudo su -'")
               + " {SSHPASS=pw}"
        << "-";
    QTest::newRow("ssh hostile values stay out of the command line")
        << "Linux" << "SSH" << "xterm" << kHostileUser << kHostilePassword << false
        << ssh("xterm", "-e",
               "sshpass -e ssh -o StrictHostKeyChecking=accept-new -- 'o'\"'\"'neil $x@10.0.0.5'")
               + " {SSHPASS=" + kHostilePassword + "}"
        << "-";

    QTest::newRow("rdp xfreerdp: password on standard input")
        << "Linux" << "RDP" << "xfreerdp" << "admin" << "pw" << false
        << "['xfreerdp', '/v:10.0.0.5', '/u:admin', '/from-stdin:force', '/cert:tofu', '/dynamic-resolution', "
           "'+clipboard'] <pw\n>"
        << "-";
    QTest::newRow("rdp unknown client falls back to xfreerdp")
        << "Linux" << "RDP" << "rdesktop" << "admin" << "pw" << false
        << "['xfreerdp', '/v:10.0.0.5', '/u:admin', '/from-stdin:force', '/cert:tofu', '/dynamic-resolution', "
           "'+clipboard'] <pw\n>"
        << "-";
    QTest::newRow("rdp krdc, URL percent-encoded")
        << "Linux" << "RDP" << "krdc" << "a@b" << "p:w/d@x" << false
        << "krdc rdp://a%40b:p%3Aw%2Fd%40x@10.0.0.5" << "-";
    QTest::newRow("rdp remmina, encoding leaves nothing for the shell")
        << "Linux" << "RDP" << "remmina" << "adm" << "it's $x" << false
        << "remmina -c rdp://adm:it%27s%20%24x@10.0.0.5" << "-";

    QTest::newRow("vnc vncviewer: password in the environment")
        << "Linux" << "VNC" << "vncviewer" << "" << "pw" << false << "vncviewer 10.0.0.5 {VNC_PASSWORD=pw}" << "-";
    QTest::newRow("vnc vncviewer with a user name")
        << "Linux" << "VNC" << "vncviewer" << "bob" << "pw" << false
        << "vncviewer 10.0.0.5 {VNC_PASSWORD=pw} {VNC_USERNAME=bob}" << "-";
    QTest::newRow("vnc krdc carries no credentials")
        << "Linux" << "VNC" << "krdc" << "bob" << "pw" << false << "krdc vnc://10.0.0.5" << "-";
    QTest::newRow("vnc remmina") << "Linux" << "VNC" << "remmina" << "" << "Ж pw" << false
                                 << "remmina -c vnc://:%D0%96%20pw@10.0.0.5" << "-";
    QTest::newRow("vnc unknown client: vncviewer, then krdc")
        << "Linux" << "VNC" << "tightvnc" << "" << "pw" << false
        << "vncviewer 10.0.0.5 || krdc vnc://10.0.0.5 {VNC_PASSWORD=pw}" << "-";

    QTest::newRow("windows ssh: clipboard and a cmd.exe start line, root ignored")
        << "Windows" << "SSH" << "xterm" << "admin" << "pw" << true
        << "['cmd.exe', '/c', 'start cmd.exe /k ssh -- ^^^\"admin@10.0.0.5^^^\"']"
        << "pw";
    QTest::newRow("windows vnc: clipboard and the viewer")
        << "win32" << "VNC" << "remmina" << "" << "pw" << false << "['vncviewer', '10.0.0.5']" << "pw";
    QTest::newRow("windows rdp: nothing watched") << "Windows" << "RDP" << "krdc" << "admin" << "pw" << false
                                                 << "-" << "-";
}

void TestClientCommandBuilder::commands()
{
    QFETCH(QString, system);
    QFETCH(QString, proto);
    QFETCH(QString, client);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, as_root);
    QFETCH(QString, watched);
    QFETCH(QString, clipboard);

    ClientSettings settings;
    settings.terminal = settings.rdp_client = settings.vnc_client = client;
    const LaunchPlan plan = build_launch_plan({QStringLiteral("10.0.0.5"), proto, user, password, as_root}, system,
                                              settings, all_installed);
    QCOMPARE(describe(plan.watched), watched);
    QCOMPARE(plan.clipboard_text.value_or(QStringLiteral("-")), clipboard);
    QCOMPARE(plan.ssh_clipboard_notice, is_windows_system(system) && proto == QLatin1String("SSH"));

    const bool windows_rdp = is_windows_system(system) && proto == QLatin1String("RDP");
    QCOMPARE(describe(plan.store_credential),
             windows_rdp ? QStringLiteral("['cmdkey', '/generic:TERMSRV/10.0.0.5', '/user:admin', '/pass:pw']")
                         : QStringLiteral("-"));
    QCOMPARE(describe(plan.unwatched), windows_rdp ? QStringLiteral("['mstsc', '/v:10.0.0.5']") : QStringLiteral("-"));
    QCOMPARE(describe(plan.remove_credential),
             windows_rdp ? QStringLiteral("['cmdkey', '/delete:TERMSRV/10.0.0.5']") : QStringLiteral("-"));
    if (windows_rdp) {
        QCOMPARE(plan.store_credential->creation_flags, 0x08000000u);
        QCOMPARE(plan.remove_credential->creation_flags, 0x08000000u);
    }
}

void TestClientCommandBuilder::terminal_fallback_data()
{
    QTest::addColumn<QString>("configured");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QString>("chosen");

    QTest::newRow("configured and installed") << "kitty" << QStringList{"kitty", "xterm"} << "kitty";
    QTest::newRow("default missing on a GNOME desktop")
        << "konsole" << QStringList{"gnome-terminal", "xterm"} << "gnome-terminal";
    QTest::newRow("unknown value, konsole missing") << "urxvt" << QStringList{"xterm"} << "xterm";
    QTest::newRow("none offered installed") << "konsole" << QStringList{"x-terminal-emulator"}
                                            << "x-terminal-emulator";
    QTest::newRow("nothing installed: the configured one fails to start")
        << "alacritty" << QStringList{} << "alacritty";
}

void TestClientCommandBuilder::terminal_fallback()
{
    QFETCH(QString, configured);
    QFETCH(QStringList, installed);
    QFETCH(QString, chosen);
    ClientSettings settings;
    settings.terminal = configured;
    const LaunchPlan plan =
        build_launch_plan({QStringLiteral("h"), QStringLiteral("SSH"), QStringLiteral("u"), QStringLiteral("p")},
                          QStringLiteral("Linux"), settings,
                          [&](const QString& program) { return installed.contains(program); });
    QVERIFY(plan.watched);
    QCOMPARE(plan.watched->arguments.value(0), chosen);
    QCOMPARE(plan.watched->arguments.value(1),
             chosen == QLatin1String("gnome-terminal") ? QStringLiteral("--") : QStringLiteral("-e"));
}

void TestClientCommandBuilder::posix_quoting_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain") << "admin@10.0.0.5" << "admin@10.0.0.5";
    QTest::newRow("empty") << "" << "''";
    QTest::newRow("blank") << "a b" << "'a b'";
    QTest::newRow("single quote") << "it's" << "'it'\"'\"'s'";
    QTest::newRow("specials") << "$x;&`|" << "'$x;&`|'";
    QTest::newRow("cyrillic") << "Жук" << "'Жук'";
}

void TestClientCommandBuilder::posix_quoting()
{
    QFETCH(QString, value);
    QFETCH(QString, quoted);
    QCOMPARE(quote_posix(value), quoted);
}

void TestClientCommandBuilder::cmd_quoting_keeps_one_word_data()
{
    QTest::addColumn<QString>("value");
    for (const char* v : {"admin@10.0.0.5", "a b@host", "a\"b@h", "x&y|z<w>v@h", "%PATH%@h", "!x!^@h", "tail\\@h",
                          "tail\\\\", "q\\\"q", "(a)@h", "Жук@хост", ""})
        QTest::newRow(v) << QString::fromUtf8(v);
}

void TestClientCommandBuilder::cmd_quoting_keeps_one_word()
{
    QFETCH(QString, value);
    const QString word = quote_cmd_start_word(value);
    // The two cmd.exe that read the line each take one level of escapes; no
    // quote is ever left for them to enter a quoted state with.
    const QString once = uncaret(word);
    const QStringList argv = parse_argv(QStringLiteral("ssh -- ") + uncaret(once));
    QCOMPARE(argv, (QStringList{QStringLiteral("ssh"), QStringLiteral("--"), value}));
}

void TestClientCommandBuilder::cmd_quoting_refuses_line_breaks()
{
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, quote_cmd_start_word(QStringLiteral("a\nb")));
    QVERIFY_THROWS_EXCEPTION(
        std::invalid_argument,
        build_launch_plan({QStringLiteral("h"), QStringLiteral("SSH"), QStringLiteral("a\rb"), QStringLiteral("p")},
                          QStringLiteral("Windows"), ClientSettings{}, all_installed));
}

void TestClientCommandBuilder::command_text_masks_password()
{
    const QString pwd = QStringLiteral("s3cr'et");
    ClientCommand list = ClientCommand::argument_list({QStringLiteral("x"), QStringLiteral("/p:") + pwd,
                                                      QStringLiteral("echo ") + base64_password(pwd)});
    QCOMPARE(list.text(), QStringLiteral("['x', '/p:s3cr'et', 'echo czNjcidldA==']"));
    QCOMPARE(mask_password(list.text(), pwd), QStringLiteral("['x', '/p:********', 'echo ********']"));
    const ClientCommand shell = ClientCommand::shell_string(QStringLiteral("a ") + pwd);
    QCOMPARE(mask_password(shell.text(), pwd), QStringLiteral("a ********"));
}

KESTRUNE_TEST_MAIN(TestClientCommandBuilder)
#include "test_client_command_builder.moc"
