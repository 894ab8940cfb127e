#pragma once

#include "monitor/icmp_socket.h"

#include <QString>
#include <optional>
#include <vector>

class QSettings;

// How the monitor checks its nodes: the built-in ICMP prober or one run of
// the system ping per attempt.
enum class PingMethod { icmp, ping };

// The setting ping_method of AppConfig: "auto", "icmp" or "ping"; anything
// else reads as "auto".
QString read_ping_method(const QSettings& config);
QString normalized_ping_method(const QString& stored);

// What a setting comes to on a system with the given sockets.
struct PingMethodChoice {
    PingMethod method = PingMethod::ping;
    IcmpSocketKind socket = IcmpSocketKind::none;
    // Why the built-in prober is not used although it was asked for or
    // would have been picked ("" when it is used or was not wanted).
    QString unavailable;
};

// "ping" always gives the system ping; "auto" and "icmp" give the built-in
// prober when a socket opens and the system ping otherwise (a node is never
// left unchecked). Windows (told by its lower-cased name, like the ping
// command line) keeps the system ping whatever the setting.
PingMethodChoice choose_ping_method(const QString& setting, const QString& system_name,
                                    const IcmpAvailability& availability);

// The line under "Способ проверки:": which method is in use and, when the
// built-in prober cannot open a socket, why and what to change.
QString ping_method_description(const PingMethodChoice& choice);

// The same line for a setting tried on this machine as the monitor would
// apply it after OK, so the settings dialog tells what a choice comes to.
QString describe_ping_setting(const QString& setting);

// The average of a check's round trips; empty when none was measured.
std::optional<double> average_rtt_ms(const std::vector<double>& rtts_ms);

// "Задержка: 0,4 мс" for the tooltip ("" for no value).
QString delay_text(const std::optional<double>& rtt_ms);
