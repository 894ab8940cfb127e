/*
 * Turns two counter readings of one interface into bit rates per direction, refusing pairs that
 * cannot yield a true rate.
 */
#include "traffic/counter_rate.h"

namespace {

constexpr double kAbsurdFactor = 10.0;

// Octets moved between two readings of one counter, or none when it went
// back in a way a wrap cannot explain.
std::optional<std::uint64_t> delta(std::uint64_t before, std::uint64_t after, bool wide)
{
    if (after >= before)
        return after - before;
    // Only a 32-bit counter may wrap; e.g. before 4294967280 and after 16 give 16 + 16 = 32
    // octets.
    if (wide || before > 0xFFFFFFFFull || after > 0xFFFFFFFFull)
        return std::nullopt;
    return (0x100000000ull - before) + after;
}

}  // namespace

RateResult compute_rate(const CounterReading& before, const CounterReading& after, double min_seconds)
{
    RateResult result;
    if (after.uptime_ticks < before.uptime_ticks) {
        result.why = NoRate::AgentRestarted;
        return result;
    }
    // Ticks are hundredths, so 500 ticks give 5 s; after is not below before here, so the unsigned
    // difference cannot wrap.
    const double seconds = double(after.uptime_ticks - before.uptime_ticks) / 100.0;
    if (seconds < min_seconds || seconds <= 0) {
        result.why = NoRate::TooSoon;
        return result;
    }
    if (before.wide != after.wide) {
        result.why = NoRate::CounterWentBack;
        return result;
    }
    const auto in = delta(before.in_octets, after.in_octets, after.wide);
    const auto out = delta(before.out_octets, after.out_octets, after.wide);
    if (!in || !out) {
        result.why = NoRate::CounterWentBack;
        return result;
    }
    if (after.speed_bps == 0) {
        result.why = NoRate::NoSpeed;
        return result;
    }
    // Octets become bits: 1,250,000 octets over 10 s give 1,000,000 bit/s.
    CounterRate rate{double(*in) * 8.0 / seconds, double(*out) * 8.0 / seconds, seconds};
    // A 1 Gbit/s interface refuses rates above 10 Gbit/s in either direction.
    const double limit = kAbsurdFactor * double(after.speed_bps);
    if (rate.in_bps > limit || rate.out_bps > limit) {
        result.why = NoRate::Absurd;
        return result;
    }
    result.rate = rate;
    return result;
}

std::optional<double> utilisation(double bps, std::uint64_t speed_bps)
{
    if (speed_bps == 0)
        return std::nullopt;
    // E.g. 500,000,000 bit/s on a 1 Gbit/s interface gives 0.5.
    return bps / double(speed_bps);
}
