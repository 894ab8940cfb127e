/*
 * Picks the name at compile time; any platform other than Windows or macOS reports "Linux".
 */
#include "common/system_name.h"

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
