/*
 * Turns a MonitorLoad from the ping tick's lag check into three texts: the status-bar message, a
 * short hint and a tooltip with the figures. Hint and details take one of three paths. With the
 * built-in prober, thread and tick limits do not apply. Otherwise they check whether the requested
 * rate exceeds what the largest dialog settings could reach, which follows from how long a check
 * holds a thread. If it does not, they recommend setting values with a quarter of headroom.
 */
#include "monitor/monitor_load.h"

#include <algorithm>
#include <cmath>

namespace {

// Average seconds one check keeps a pool thread busy, from busy threads divided by checks per
// second: 6 busy threads at 20 checks/s give 0.3 s. It is 0 when no checks are asked for, and
// callers read 0 as unknown.
double seconds_per_check(const MonitorLoad& load)
{
    return load.checks_per_s > 0 ? load.threads_busy / load.checks_per_s : 0.0;
}

// Checks a second that the largest settings can start and finish.
double ceiling_per_s(const MonitorLoad& load)
{
    // The tick limit: 100 checks per tick at 5 ticks a second is 500 checks/s.
    const double by_tick = double(kMaxPerTickSetting) * kTicksPerSecond;
    const double busy = seconds_per_check(load);
    // With 0.3 s per check, 100 threads finish about 333 checks/s, so the ceiling is min(500, 333)
    // = 333. Without a known duration, only the tick limit counts.
    const double by_threads = busy > 0 ? kMaxPingThreads / busy : by_tick;
    return std::min(by_tick, by_threads);
}

bool beyond_settings(const MonitorLoad& load)
{
    // Strictly greater: a rate exactly at the ceiling still counts as reachable by the settings.
    return load.checks_per_s > ceiling_per_s(load);
}

QString number(double v)
{
    // One decimal below 10 and none from 10 up: 3.5 shows as "3.5" and 42.6 as "43".
    return QString::number(v, 'f', v < 10 ? 1 : 0);
}

}  // namespace

QString lag_message(const MonitorLoad& load)
{
    return QStringLiteral("Мониторинг отстаёт: %1 узлов проверяются реже заданного интервала").arg(load.lagging);
}

QString lag_hint(const MonitorLoad& load)
{
    // The built-in prober has no thread or tick limit to raise, so the only advice is fewer
    // checks.
    if (load.builtin)
        return QStringLiteral("компьютер не успевает проверять узлы: увеличьте интервал проверки или уменьшите "
                              "число попыток");
    if (beyond_settings(load))
        return QStringLiteral("узлов слишком много для их интервалов даже при наибольших настройках: увеличьте "
                              "интервал проверки или уменьшите число попыток");
    return QStringLiteral("увеличьте «Проверок за такт» и «Максимум потоков для Пинга» в настройках (Сеть (Ping))");
}

QString lag_details(const MonitorLoad& load)
{
    if (load.builtin)
        return QStringLiteral("Узлов под наблюдением: %1, их интервалы требуют около %2 проверок в секунду.\n"
                              "Встроенная проверка не ограничена числом потоков и проверок за такт; отставание "
                              "значит, что компьютер или сеть не успевают.")
            .arg(load.watched)
            .arg(number(load.checks_per_s));
    const double busy = seconds_per_check(load);
    // Each figure gets 25% headroom, rounded up: 40 checks/s over 5 ticks is 8 per tick, times
    // 1.25 gives 10; 6 busy threads times 1.25 is 7.5, which becomes 8.
    const int need_per_tick = int(std::ceil(1.25 * load.checks_per_s / kTicksPerSecond));
    const int need_threads = int(std::ceil(1.25 * load.threads_busy));
    QString out = QStringLiteral("Узлов под наблюдением: %1, их интервалы требуют около %2 проверок в секунду.\n"
                                 "Проверка занимает поток примерно на %3 с (паузы между попытками), поэтому "
                                 "%4 потоков завершают не более ~%5 проверок в секунду, а %6 проверок за такт "
                                 "запускают не более %7 в секунду.\n")
                      .arg(load.watched)
                      .arg(number(load.checks_per_s))
                      .arg(number(busy))
                      .arg(load.threads)
                      .arg(number(busy > 0 ? load.threads / busy : 0.0))
                      .arg(load.per_tick)
                      .arg(load.per_tick * kTicksPerSecond);
    // The two texts exclude each other: either the intervals must change, or the recommended
    // values are kept within 1 to 100, the dialog's range, even for a load of zero.
    if (beyond_settings(load)) {
        out += QStringLiteral("Даже 100 потоков и 100 проверок за такт дают не более ~%1 проверок в секунду: "
                              "увеличьте интервал проверки узлов или уменьшите число попыток.")
                   .arg(number(ceiling_per_s(load)));
    } else {
        out += QStringLiteral("Нужно примерно: «Проверок за такт» — не меньше %1, «Максимум потоков для Пинга» — "
                              "не меньше %2.")
                   .arg(std::clamp(need_per_tick, 1, kMaxPerTickSetting))
                   .arg(std::clamp(need_threads, 1, kMaxPingThreads));
    }
    return out;
}
