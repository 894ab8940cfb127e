#include "monitor/ping_command.h"

PingCommand build_ping_command(const QString& system_name, const QString& ip)
{
    PingCommand cmd;
    cmd.program = QStringLiteral("ping");
    if (system_name.toLower() == QLatin1String("windows")) {
        cmd.arguments = {QStringLiteral("-n"), QStringLiteral("1"), QStringLiteral("-w"), QStringLiteral("1000"), ip};
        cmd.creation_flags = kCreateNoWindow;
    } else {
        cmd.arguments = {QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-W"), QStringLiteral("1"), ip};
    }
    return cmd;
}

QString current_system_name()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("Darwin");
#else
    return QStringLiteral("Linux");
#endif
}
