#pragma once

#include "common/system_name.h"

#include <QString>
#include <QStringList>

// One run of the ping utility: started directly (no shell), one echo, one
// second of waiting. On Windows the console window is suppressed.
struct PingCommand {
    QString program;
    QStringList arguments;
    quint32 creation_flags = 0;  // Windows process creation flags
};

// CREATE_NO_WINDOW of the Windows API.
inline constexpr quint32 kCreateNoWindow = 134217728;

// The command for the operating system called `system_name` ("Windows",
// "Linux", ...; Windows is told by the lower-cased name). `ip` goes on the
// command line exactly as stored on the node, not the resolved address.
PingCommand build_ping_command(const QString& system_name, const QString& ip);

// Runs the command once and waits for it; true on exit status 0. A command
// that cannot be started counts as a failed run.
bool run_ping(const PingCommand& cmd);
