#pragma once

#include <cstdint>
#include <optional>

// One reading of an interface's counters, as one answer of its agent
// carried them. `uptime_ticks` is the agent's sysUpTime (hundredths of a
// second): the time between two readings is the agent's own, measured
// between its answers, so a late or slow answer never skews a rate.
struct CounterReading {
    std::uint32_t uptime_ticks = 0;
    std::uint64_t in_octets = 0;
    std::uint64_t out_octets = 0;
    bool wide = true;               // 64-bit counters; false: 32-bit ones that wrap at 2^32
    std::uint64_t speed_bps = 0;    // 0 when the agent does not know it
    bool oper_up = true;
};

struct CounterRate {
    double in_bps = 0;
    double out_bps = 0;
    double seconds = 0;  // the interval the rate was measured over
};

// Why a pair of readings gave no rate.
enum class NoRate {
    None,
    TooSoon,         // less than the least interval between the readings
    AgentRestarted,  // sysUpTime went back
    CounterWentBack, // a 64-bit counter went back, or the counter width changed
    NoSpeed,         // the interface reports no speed
    Absurd,          // more than ten times the interface's speed
};

struct RateResult {
    std::optional<CounterRate> rate;
    NoRate why = NoRate::None;
};

// The rate between two readings of one interface. A 32-bit counter that is
// lower than before wrapped once; a 64-bit one that went back, or an agent
// whose uptime went back, gives no rate for the interval (never a spike).
// Readings closer than `min_seconds` give none either: agents refresh their
// counters only every few seconds.
RateResult compute_rate(const CounterReading& before, const CounterReading& after, double min_seconds = 1.0);

// Utilisation of one direction, rate ÷ speed (1.0 is full), or none without
// a speed.
std::optional<double> utilisation(double bps, std::uint64_t speed_bps);
