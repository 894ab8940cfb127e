/*
 * Turns a node's change list into time spans clipped to a window, computes the availability
 * percentage from them, and renders both in Russian words for the user.
 */
#include "monitor/status_timeline.h"

#include <algorithm>

std::vector<StatusSpan> status_spans(const QList<StatusChange>& changes, qint64 from_ms, qint64 to_ms)
{
    std::vector<StatusSpan> out;
    for (qsizetype i = 0; i < changes.size(); ++i) {
        const StatusChange& c = changes.at(i);
        // Each change lasts until the next one; the last one runs to to_ms.
        const qint64 end = i + 1 < changes.size() ? changes.at(i + 1).at_ms : to_ms;
        const qint64 a = std::max(c.at_ms, from_ms);
        const qint64 b = std::min(end, to_ms);
        // Example: a change at 100 followed by one at 300, in the window [200, 1000), gives the
        // span [200, 300). Spans that lie outside the window, or that have zero length because two
        // changes share a time, are dropped.
        if (b <= a || c.status == QLatin1String("off"))
            continue;
        out.push_back(StatusSpan{a, b, c.status, c.dns_error});
    }
    return out;
}

std::optional<double> availability_percent(const std::vector<StatusSpan>& spans)
{
    qint64 watched = 0;
    qint64 down = 0;
    for (const StatusSpan& s : spans) {
        // Paused time counts neither as up nor as down.
        if (s.status == QLatin1String("black"))
            continue;
        watched += s.to_ms - s.from_ms;
        if (s.status == QLatin1String("red"))
            down += s.to_ms - s.from_ms;
    }
    if (watched <= 0)
        return std::nullopt;
    // Example: 1000 ms watched with 50 ms red gives 95.0.
    return 100.0 * double(watched - down) / double(watched);
}

QString availability_text(const std::optional<double>& percent)
{
    if (!percent)
        return QStringLiteral("нет данных");
    // One decimal with a comma, so 99.5 becomes "99,5 %".
    return QString::number(*percent, 'f', 1).replace(QLatin1Char('.'), QLatin1Char(',')) + QStringLiteral(" %");
}

QString status_words(const QString& status, bool dns_error)
{
    if (status == QLatin1String("green"))
        return QStringLiteral("доступен");
    if (status == QLatin1String("yellow"))
        return QStringLiteral("ожидание или частичные ответы");
    if (status == QLatin1String("red"))
        return dns_error ? QStringLiteral("недоступен (имя не найдено)") : QStringLiteral("недоступен");
    if (status == QLatin1String("black"))
        return QStringLiteral("не отслеживается (пауза)");
    // Reached for "off" and for any unknown status.
    return QStringLiteral("мониторинг не работал");
}
