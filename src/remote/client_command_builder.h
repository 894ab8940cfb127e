#pragma once

#include "remote/client_command.h"
#include "remote/connection_request.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// The client choices of the settings ("AppConfig"), as stored.
struct ClientSettings {
    QString terminal = QStringLiteral("konsole");
    QString rdp_client = QStringLiteral("xfreerdp");
    QString vnc_client = QStringLiteral("vncviewer");
};

// Everything one launch does, in order: fill the clipboard, show the SSH
// clipboard notice, store the temporary RDP credential, start the client
// unwatched, remove the credential 5 s later, start the client under a
// watcher. Steps a platform does not take stay empty.
struct LaunchPlan {
    std::optional<QString> clipboard_text;
    bool ssh_clipboard_notice = false;
    std::optional<ClientCommand> store_credential;
    std::optional<ClientCommand> unwatched;
    std::optional<ClientCommand> remove_credential;
    std::optional<ClientCommand> watched;
};

// The terminals the settings offer, in the order they are tried when the
// chosen one is not installed.
QStringList offered_terminals();

// True for the systems whose name begins with "win" (case ignored).
bool is_windows_system(const QString& system_name);

// Tells whether a program can be found on the PATH.
using ProgramLookup = std::function<bool(const QString& program)>;

// The launch of `request` on the system `system_name` (as
// current_system_name() gives it) with the clients of `settings`;
// `installed` picks a terminal that exists. Throws std::invalid_argument
// for a value cmd.exe cannot carry.
LaunchPlan build_launch_plan(const ConnectionRequest& request, const QString& system_name,
                             const ClientSettings& settings, const ProgramLookup& installed);
