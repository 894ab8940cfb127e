/*
 * Turns link load, speed and rates into map colours, line widths and labels. utilisation_colour
 * interpolates linearly between fixed colour stops by load ratio, the width grows with the decimal
 * order of the speed, and rates are written in decimal units with the Russian locale.
 */
#include "traffic/utilisation_scale.h"

#include <QLocale>
#include <algorithm>
#include <array>
#include <cmath>

namespace {

struct Stop {
    double at;
    QColor colour;
};

const std::array<Stop, 5>& stops()
{
    static const std::array<Stop, 5> s{{
        {0.0, QColor(0x2e, 0xb8, 0x45)},   // green
        {0.5, QColor(0xf2, 0xd4, 0x1c)},   // yellow
        {0.75, QColor(0xf2, 0x8c, 0x1c)},  // orange
        {1.0, QColor(0xd8, 0x24, 0x24)},   // red
        {1.5, QColor(0x8e, 0x2d, 0xc8)},   // purple
    }};
    return s;
}

int mix(int a, int b, double t) { return int(std::lround(a + (b - a) * t)); }

}  // namespace

QColor utilisation_colour(double ratio)
{
    const auto& s = stops();
    // Ratios at or below zero and NaN fail this test and get the first colour.
    if (!(ratio > 0))  // NaN and negatives too
        return s.front().colour;
    if (ratio >= s.back().at)
        return s.back().colour;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (ratio <= s[i].at) {
            // t is the position between the two stops around the ratio: 0.6 lies 0.4 of the way
            // from 0.5 to 0.75, so green runs from 212 to 183.
            const double t = (ratio - s[i - 1].at) / (s[i].at - s[i - 1].at);
            const QColor& a = s[i - 1].colour;
            const QColor& b = s[i].colour;
            return QColor(mix(a.red(), b.red(), t), mix(a.green(), b.green(), t), mix(a.blue(), b.blue(), t));
        }
    }
    return s.back().colour;
}

QColor interface_down_colour() { return QColor(0x10, 0x10, 0x10); }
QColor unknown_rate_colour() { return QColor(0xa0, 0xa0, 0xa0); }

double link_width_for_speed(std::uint64_t speed_bps)
{
    if (speed_bps == 0)
        return 2.0;
    // 10 Mbit/s → 1.5, 100 Mbit/s → 2.5, 1 Gbit/s → 3.5, 10 Gbit/s → 4.5, 100 Gbit/s → 5.5
    const double order = std::log10(double(speed_bps)) - 7.0;
    return std::clamp(1.5 + order, 1.5, 6.0);
}

QString format_bit_rate(double bps)
{
    static const char* const units[] = {"бит/с", "кбит/с", "Мбит/с", "Гбит/с", "Тбит/с"};
    if (!(bps > 0))
        return QStringLiteral("0 бит/с");
    int unit = 0;
    double value = bps;
    // Divides by 1000 up to terabits; stepping at 999.5 moves a value that would round to 1000 up
    // a unit.
    while (value >= 999.5 && unit < 4) {
        value /= 1000.0;
        ++unit;
    }
    const int decimals = value < 9.995 ? 1 : 0;
    // Plain bits keep no decimals; the Russian locale writes a decimal comma.
    QString number = QLocale(QLocale::Russian).toString(value, 'f', unit == 0 ? 0 : decimals);
    return number + QLatin1Char(' ') + QString::fromUtf8(units[unit]);
}

QString load_label(std::optional<double> in_bps, std::optional<double> out_bps)
{
    const QString dash = QStringLiteral("—");
    return QStringLiteral("↓ %1 ↑ %2").arg(in_bps ? format_bit_rate(*in_bps) : dash,
                                             out_bps ? format_bit_rate(*out_bps) : dash);
}
