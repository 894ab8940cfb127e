#include "remote/client_command_builder.h"

#include "remote/shell_quote.h"

#include <QUrl>

namespace {

constexpr quint32 kCreateNoWindow = 0x08000000;

QString quoted_words(const QStringList& words)
{
    QStringList out;
    for (const QString& w : words)
        out << quote_posix(w);
    return out.join(u' ');
}

// User name and password percent-encoded, so "@", ":" and "/" in them
// cannot end their part of the URL.
QString url_with_credentials(const QString& scheme, const ConnectionRequest& r)
{
    const auto enc = [](const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); };
    return scheme + QStringLiteral("://") + enc(r.user) + u':' + enc(r.password) + u'@' + r.ip;
}

QString pick_terminal(const QString& configured, const ProgramLookup& installed)
{
    const QStringList offered = offered_terminals();
    const QString wanted = offered.contains(configured) ? configured : QStringLiteral("konsole");
    if (!installed || installed(wanted))
        return wanted;
    for (const QString& t : offered)
        if (installed(t))
            return t;
    if (installed(QStringLiteral("x-terminal-emulator")))
        return QStringLiteral("x-terminal-emulator");
    // Nothing to fall back to: starting it fails and says which one it was.
    return wanted;
}

ClientCommand ssh_command(const ConnectionRequest& r, const ClientSettings& settings, const ProgramLookup& installed)
{
    // The password reaches sshpass through its environment: a command line
    // is readable by every local user. "--" keeps a user or host that begins
    // with "-" from being read as an option of ssh.
    QStringList words = {QStringLiteral("sshpass"), QStringLiteral("-e"), QStringLiteral("ssh")};
    if (r.as_root)
        words << QStringLiteral("-t");
    words << QStringLiteral("-o") << QStringLiteral("StrictHostKeyChecking=accept-new") << QStringLiteral("--")
          << r.user + u'@' + r.ip;
    if (r.as_root) {
        // Read by the remote shell; a -t session offers no other way in.
        words << QStringLiteral("echo %1 | base64 -d | sudo -S true && exec sudo su -")
                     .arg(quote_posix(base64_password(r.password)));
    }
    const QString cmd_str = quoted_words(words);

    const QString terminal = pick_terminal(settings.terminal, installed);
    QString exec_option = QStringLiteral("-e");
    if (terminal == QLatin1String("xfce4-terminal"))
        exec_option = QStringLiteral("-x");
    else if (terminal == QLatin1String("gnome-terminal"))
        // Its -e takes the whole command as one text; "--" takes the rest.
        exec_option = QStringLiteral("--");
    ClientCommand cmd = ClientCommand::argument_list(
        {terminal, exec_option, QStringLiteral("bash"), QStringLiteral("-c"), cmd_str});
    cmd.environment.append({QStringLiteral("SSHPASS"), r.password});
    return cmd;
}

ClientCommand rdp_command(const ConnectionRequest& r, const ClientSettings& settings)
{
    if (settings.rdp_client == QLatin1String("krdc"))
        return ClientCommand::shell_string(QStringLiteral("krdc ") +
                                           quote_posix(url_with_credentials(QStringLiteral("rdp"), r)));
    if (settings.rdp_client == QLatin1String("remmina"))
        return ClientCommand::shell_string(QStringLiteral("remmina -c ") +
                                           quote_posix(url_with_credentials(QStringLiteral("rdp"), r)));
    // FreeRDP 2 reads the password from standard input before it connects
    // (/from-stdin:force) when the user name is given; /p: would stand in the
    // process list until the client hides it. /cert:tofu trusts a
    // certificate on first use and refuses a changed one.
    ClientCommand cmd = ClientCommand::argument_list(
        {QStringLiteral("xfreerdp"), QStringLiteral("/v:") + r.ip, QStringLiteral("/u:") + r.user,
         QStringLiteral("/from-stdin:force"), QStringLiteral("/cert:tofu"), QStringLiteral("/dynamic-resolution"),
         QStringLiteral("+clipboard")});
    cmd.standard_input = r.password.toUtf8() + '\n';
    return cmd;
}

ClientCommand vnc_command(const ConnectionRequest& r, const ClientSettings& settings)
{
    const QString krdc = QStringLiteral("krdc ") + quote_posix(QStringLiteral("vnc://") + r.ip);
    if (settings.vnc_client == QLatin1String("krdc"))
        return ClientCommand::shell_string(krdc);
    if (settings.vnc_client == QLatin1String("remmina"))
        return ClientCommand::shell_string(QStringLiteral("remmina -c ") +
                                           quote_posix(url_with_credentials(QStringLiteral("vnc"), r)));
    // TigerVNC's viewer takes the password from VNC_PASSWORD (and, for
    // servers that ask for a user name too, VNC_USERNAME); it has no option
    // that reads it from standard input.
    QString text = QStringLiteral("vncviewer ") + quote_posix(r.ip);
    if (settings.vnc_client != QLatin1String("vncviewer"))
        text += QStringLiteral(" || ") + krdc;
    ClientCommand cmd = ClientCommand::shell_string(text);
    cmd.environment.append({QStringLiteral("VNC_PASSWORD"), r.password});
    if (!r.user.isEmpty())
        cmd.environment.append({QStringLiteral("VNC_USERNAME"), r.user});
    return cmd;
}

}  // namespace

QStringList offered_terminals()
{
    return {QStringLiteral("konsole"), QStringLiteral("gnome-terminal"), QStringLiteral("xfce4-terminal"),
            QStringLiteral("kitty"),   QStringLiteral("alacritty"),      QStringLiteral("xterm")};
}

bool is_windows_system(const QString& system_name)
{
    return system_name.toLower().startsWith(QLatin1String("win"));
}

LaunchPlan build_launch_plan(const ConnectionRequest& r, const QString& system_name,
                             const ClientSettings& settings, const ProgramLookup& installed)
{
    LaunchPlan plan;
    const bool windows = is_windows_system(system_name);
    if (r.proto == QLatin1String("SSH")) {
        if (windows) {
            plan.clipboard_text = r.password;
            plan.ssh_clipboard_notice = true;
            ClientCommand cmd = ClientCommand::argument_list(
                {QStringLiteral("cmd.exe"), QStringLiteral("/c"),
                 QStringLiteral("start cmd.exe /k ssh -- ") + quote_cmd_start_word(r.user + u'@' + r.ip)});
            cmd.verbatim_last_argument = true;
            plan.watched = cmd;
        } else {
            plan.watched = ssh_command(r, settings, installed);
        }
    } else if (r.proto == QLatin1String("RDP")) {
        if (windows) {
            const QString target = QStringLiteral("TERMSRV/") + r.ip;
            ClientCommand store = ClientCommand::argument_list(
                {QStringLiteral("cmdkey"), QStringLiteral("/generic:") + target, QStringLiteral("/user:") + r.user,
                 QStringLiteral("/pass:") + r.password});
            store.creation_flags = kCreateNoWindow;
            ClientCommand remove =
                ClientCommand::argument_list({QStringLiteral("cmdkey"), QStringLiteral("/delete:") + target});
            remove.creation_flags = kCreateNoWindow;
            plan.store_credential = store;
            plan.unwatched = ClientCommand::argument_list({QStringLiteral("mstsc"), QStringLiteral("/v:") + r.ip});
            plan.remove_credential = remove;
        } else {
            plan.watched = rdp_command(r, settings);
        }
    } else if (r.proto == QLatin1String("VNC")) {
        if (windows) {
            plan.clipboard_text = r.password;
            plan.watched = ClientCommand::argument_list({QStringLiteral("vncviewer"), r.ip});
        } else {
            plan.watched = vnc_command(r, settings);
        }
    }
    return plan;
}
