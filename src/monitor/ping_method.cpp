/*
 * Turns the stored ping_method setting into a choice between the built-in ICMP prober and the
 * system ping, and turns that choice into Russian text for the settings dialog and the tooltip.
 * The setting is normalized first, then choose_ping_method weighs it against the system name and
 * the socket availability, and ping_method_description words the result. describe_ping_setting
 * chains these steps for the current machine. average_rtt_ms and delay_text turn a check's round
 * trips into the tooltip's delay line.
 */
#include "monitor/ping_method.h"

#include "common/system_name.h"

#include <QLocale>
#include <QSettings>
#include <numeric>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

QString normalized_ping_method(const QString& stored)
{
    // Only the two exact lower-case words pass; "ICMP", an empty value or a misspelling all fall
    // back to "auto", so the settings file may hold anything.
    if (stored == QLatin1String("icmp") || stored == QLatin1String("ping"))
        return stored;
    return QStringLiteral("auto");
}

QString read_ping_method(const QSettings& config)
{
    // A missing key also reads as "auto", so callers only ever see the three known words.
    return normalized_ping_method(config.value(QStringLiteral("ping_method"), QStringLiteral("auto")).toString());
}

PingMethodChoice choose_ping_method(const QString& setting, const QString& system_name,
                                    const IcmpAvailability& availability)
{
    PingMethodChoice choice;
    const QString method = normalized_ping_method(setting);
    // "ping" returns the default choice untouched: the system ping with an empty reason, so the
    // description says nothing about the built-in prober.
    if (method == QLatin1String("ping"))
        return choice;
    // On Windows only an explicit "icmp" gets a reason; "auto" keeps the system ping without one,
    // since the prober was not asked for.
    if (system_name.toLower() == QLatin1String("windows")) {
        if (method == QLatin1String("icmp"))
            choice.unavailable = QStringLiteral("в Windows встроенная проверка не используется");
        return choice;
    }
    if (availability.kind == IcmpSocketKind::none) {
        // Any other system without a socket falls back to the system ping but records why, using
        // the probe's own reason when it gave one.
        choice.unavailable = availability.reason.isEmpty() ? QStringLiteral("не удалось открыть ICMP-сокет")
                                                           : availability.reason;
        return choice;
    }
    // The socket kind is carried over so the description can tell the unprivileged datagram socket
    // from the raw one.
    choice.method = PingMethod::icmp;
    choice.socket = availability.kind;
    return choice;
}

QString ping_method_description(const PingMethodChoice& choice)
{
    if (choice.method == PingMethod::icmp) {
        return choice.socket == IcmpSocketKind::datagram
                   ? QStringLiteral("Используется встроенная проверка (ICMP-сокет без привилегий).")
                   : QStringLiteral("Используется встроенная проверка (raw-сокет ICMP).");
    }
    // An empty reason means the system ping was asked for, or Windows kept it under "auto".
    if (choice.unavailable.isEmpty())
        return QStringLiteral("Используется системная утилита ping.");
    QString text = QStringLiteral("Используется системная утилита ping: встроенная проверка недоступна — %1.")
                       .arg(choice.unavailable);
#ifndef Q_OS_WIN
    // The Windows reason is recognized by its opening words, so the sysctl advice appears only
    // when a socket failed to open; rewording the Windows text in choose_ping_method would break
    // this match.
    if (!choice.unavailable.startsWith(QStringLiteral("в Windows"))) {
        // The advice names the process's real group id: gid 1000 gives ping_group_range="1000
        // 1000", a range of just that group.
        const unsigned gid = unsigned(::getgid());
        text += QStringLiteral("\nЧтобы включить её, допустите группу программы (%1) к ICMP-сокетам: "
                               "sysctl -w net.ipv4.ping_group_range=\"%1 %1\" (или \"0 2147483647\" для всех; "
                               "постоянно — в /etc/sysctl.d/), либо дайте программе право CAP_NET_RAW.")
                    .arg(gid);
    }
#endif
    return text;
}

QString describe_ping_setting(const QString& setting)
{
    const QString system = current_system_name();
    IcmpAvailability availability;
    // The socket is probed only when the answer can matter; for "ping" or on Windows a default
    // IcmpAvailability is passed, and choose_ping_method returns before reading it.
    if (setting != QLatin1String("ping") && system.toLower() != QLatin1String("windows"))
        availability = icmp_availability();
    return ping_method_description(choose_ping_method(setting, system, availability));
}

std::optional<double> average_rtt_ms(const std::vector<double>& rtts_ms)
{
    if (rtts_ms.empty())
        return std::nullopt;
    // A plain mean: 0.3, 0.5 and 0.4 ms give 1.2 / 3 = 0.4.
    return std::accumulate(rtts_ms.begin(), rtts_ms.end(), 0.0) / double(rtts_ms.size());
}

QString delay_text(const std::optional<double>& rtt_ms)
{
    if (!rtt_ms)
        return QString();
    const double ms = *rtt_ms;
    // Russian number form (decimal comma); loopback and LAN times are
    // fractions of a millisecond, so small values keep a second digit.
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    QString value;
    // Precision drops as the value grows: 0.004 gives "менее 0,01", 0.037 gives "0,04", 2.46 gives
    // "2,5" and 1234.6 gives "1235" once the separator is removed.
    if (ms < 0.01)
        value = QStringLiteral("менее ") + russian.toString(0.01, 'f', 2);
    else if (ms < 0.1)
        value = russian.toString(ms, 'f', 2);
    else if (ms < 100)
        value = russian.toString(ms, 'f', 1);
    else
        value = russian.toString(ms, 'f', 0);
    value.remove(QChar(0x00a0));  // no group separator in "1234 мс"
    return QStringLiteral("Задержка: %1 мс").arg(value);
}
