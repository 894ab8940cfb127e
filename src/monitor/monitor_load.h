#pragma once

#include <QMetaType>
#include <QString>

// What the monitor is asked to do and how far it falls behind, as the ping
// tick's lag check measured it.
struct MonitorLoad {
    int watched = 0;            // tracked, unpaused nodes
    int lagging = 0;            // of them, waiting more than twice their interval
    double checks_per_s = 0.0;  // checks their intervals ask for
    double threads_busy = 0.0;  // pool threads those checks keep busy on average
    int per_tick = 3;           // checks started per tick at most
    int threads = 10;           // the pool's thread count
    bool builtin = false;       // checked by the built-in prober: the two limits above do not apply
};

Q_DECLARE_METATYPE(MonitorLoad)

// Ticks per second of the ping timer.
inline constexpr int kTicksPerSecond = 5;
// The largest values the settings dialog offers.
inline constexpr int kMaxPerTickSetting = 100;
inline constexpr int kMaxPingThreads = 100;

// "Мониторинг отстаёт: ..." for the status bar.
QString lag_message(const MonitorLoad& load);
// A short advice after the message: raise the two settings, or, when even
// their largest values cannot keep up, lengthen the intervals.
QString lag_hint(const MonitorLoad& load);
// The figures behind the advice, for the tooltip.
QString lag_details(const MonitorLoad& load);
