#pragma once

#include <QColor>
#include <QString>
#include <cstdint>
#include <optional>

// The colours of a link's load: one continuous scale from green at 0 %
// through yellow (50 %), orange (75 %) and red (100 %) to purple at 150 %
// and above; black for an interface that is down, grey when no rate is
// known.
QColor utilisation_colour(double ratio);
QColor interface_down_colour();
QColor unknown_rate_colour();

// The width of a link's line for its speed: thin for 10 Mbit/s, thick for
// 100 Gbit/s and above, growing with the decimal order of the speed.
double link_width_for_speed(std::uint64_t speed_bps);

// "412 Мбит/с", "1,2 Гбит/с", "850 бит/с": whole numbers, one decimal below ten.
QString format_bit_rate(double bps);

// The label of a loaded link: "↓ 412 Мбит/с ↑ 37 Мбит/с" (in, then out, as
// the link's first end sees them); a missing direction shows "—".
QString load_label(std::optional<double> in_bps, std::optional<double> out_bps);
