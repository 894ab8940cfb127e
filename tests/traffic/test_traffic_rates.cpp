/*
 * Table-driven tests of the pure traffic functions: compute_rate turns two counter readings into a
 * rate or a NoRate reason, utilisation_colour maps a load ratio to a colour, the label functions
 * format bit rates, and link_load folds one or both ends of a link, or a bundle of cables, into
 * per-direction colours, text and width. Each `_data` slot fills rows that the slot of the same
 * name fetches.
 */
#include "support/test_main.h"
#include "traffic/counter_rate.h"
#include "traffic/link_traffic.h"
#include "traffic/utilisation_scale.h"

#include <QTest>

// NoRate must be a registered metatype to serve as a QTest column and go through QFETCH.
Q_DECLARE_METATYPE(NoRate)

class TestTrafficRates : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rates_data();
    void rates();
    void colours_data();
    void colours();
    void labels();
    void link_loads_data();
    void link_loads();
    void bundles();
};

namespace {
constexpr std::uint64_t kGig = 1000000000ull;

// Ticks are the agent's clock in hundredths of a second (1000 to 2000 is 10 s); in and out are
// octets; wide marks 64-bit counters; speed is in bit/s.
CounterReading reading(std::uint32_t ticks, std::uint64_t in, std::uint64_t out, bool wide = true,
                       std::uint64_t speed = kGig)
{
    return CounterReading{ticks, in, out, wide, speed, true};
}
}  // namespace

void TestTrafficRates::rates_data()
{
    QTest::addColumn<CounterReading>("before");
    QTest::addColumn<CounterReading>("after");
    QTest::addColumn<NoRate>("why");
    QTest::addColumn<double>("in_bps");
    QTest::addColumn<double>("out_bps");

    // 10 s by the agent's clock: 12.5 MB in is 10 Mbit/s.
    QTest::newRow("64-bit") << reading(1000, 0, 0) << reading(2000, 12'500'000, 1'250'000) << NoRate::None
                            << 10e6 << 1e6;
    // The rate is over the agent's interval, not the poller's.
    QTest::newRow("agent's interval") << reading(1000, 0, 0) << reading(1500, 12'500'000, 0) << NoRate::None
                                      << 20e6 << 0.0;
    // A 32-bit counter may wrap: 1000 octets up to 2^32, then 249,000 more, gives 250,000 octets
    // over 10 s, which is 200,000 bit/s.
    QTest::newRow("32-bit wrap") << reading(0, 0xFFFFFFFFull - 999, 5, false) << reading(1000, 249'000, 5, false)
                                 << NoRate::None << 2e5 << 0.0;
    // No wrap is assumed near 2^64: 255 octets over 10 s gives 204 bit/s.
    QTest::newRow("64-bit near 2^64 goes on") << reading(0, 0xFFFFFFFFFFFFFF00ull, 0)
                                              << reading(1000, 0xFFFFFFFFFFFFFFFFull, 0) << NoRate::None
                                              << 255.0 * 8 / 10 << 0.0;
    // A 64-bit counter that drops is reported as going back, never as a wrap.
    QTest::newRow("64-bit went back") << reading(0, 0xFFFFFFFFFFFFFF00ull, 0) << reading(1000, 10, 0)
                                      << NoRate::CounterWentBack << 0.0 << 0.0;
    // A "32-bit" reading above 2^32 cannot be a 32-bit wrap, so the drop counts as going back.
    QTest::newRow("32-bit value above 2^32 went back")
        << reading(0, 0x1'0000'0005ull, 0, false) << reading(1000, 3, 0, false) << NoRate::CounterWentBack << 0.0
        << 0.0;
    // A change of counter width gives no rate, even though the value rose.
    QTest::newRow("width changed") << reading(0, 100, 0, false) << reading(1000, 200, 0, true)
                                   << NoRate::CounterWentBack << 0.0 << 0.0;
    // Ticks that go down mean a restart, whatever the counters do; the next row shows it with
    // higher counters too.
    QTest::newRow("agent restarted") << reading(90000, 5'000'000, 0) << reading(300, 10, 0)
                                     << NoRate::AgentRestarted << 0.0 << 0.0;
    QTest::newRow("restarted, counters higher") << reading(90000, 5, 5) << reading(300, 5'000'000, 5)
                                                << NoRate::AgentRestarted << 0.0 << 0.0;
    // The same tick count twice gives a zero interval and no rate.
    QTest::newRow("same answer twice") << reading(1000, 5, 5) << reading(1000, 5, 5) << NoRate::TooSoon << 0.0
                                       << 0.0;
    // Without a port speed, no rate is given even though the counters moved cleanly.
    QTest::newRow("no speed") << reading(0, 0, 0, true, 0) << reading(1000, 100, 100, true, 0) << NoRate::NoSpeed
                              << 0.0 << 0.0;
    // 10 Mbit/s port: 1 Gbit/s over it cannot be true.
    QTest::newRow("absurd") << reading(0, 0, 0, true, 10'000'000) << reading(1000, 1'250'000'000, 0, true, 10'000'000)
                            << NoRate::Absurd << 0.0 << 0.0;
}

void TestTrafficRates::rates()
{
    QFETCH(CounterReading, before);
    QFETCH(CounterReading, after);
    QFETCH(NoRate, why);
    const RateResult r = compute_rate(before, after);
    QCOMPARE(r.why, why);
    // A rate exists exactly when the reason is None, and only then are the speeds compared.
    QCOMPARE(r.rate.has_value(), why == NoRate::None);
    if (r.rate) {
        QFETCH(double, in_bps);
        QFETCH(double, out_bps);
        QCOMPARE(r.rate->in_bps, in_bps);
        QCOMPARE(r.rate->out_bps, out_bps);
    }
}

void TestTrafficRates::colours_data()
{
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QColor>("colour");
    // Green when idle, yellow at half, orange at three quarters, red when full, and one purple for
    // any overload.
    QTest::newRow("idle") << 0.0 << QColor(0x2e, 0xb8, 0x45);
    QTest::newRow("half") << 0.5 << QColor(0xf2, 0xd4, 0x1c);
    QTest::newRow("three quarters") << 0.75 << QColor(0xf2, 0x8c, 0x1c);
    QTest::newRow("full") << 1.0 << QColor(0xd8, 0x24, 0x24);
    QTest::newRow("over") << 1.5 << QColor(0x8e, 0x2d, 0xc8);
    QTest::newRow("far over") << 40.0 << QColor(0x8e, 0x2d, 0xc8);
    // Colours are interpolated: green 0xb0 lies midway between yellow's 0xd4 and orange's 0x8c.
    QTest::newRow("between yellow and orange") << 0.625 << QColor(0xf2, 0xb0, 0x1c);
    // A ratio of NaN falls back to the idle colour.
    QTest::newRow("not a number") << std::nan("") << QColor(0x2e, 0xb8, 0x45);
}

void TestTrafficRates::colours()
{
    QFETCH(double, ratio);
    QFETCH(QColor, colour);
    QCOMPARE(utilisation_colour(ratio), colour);
}

void TestTrafficRates::labels()
{
    // ↓ is the in rate and ↑ the out rate; a missing side shows as a dash, and the decimal comma
    // with one digit turns 1.26e9 into "1,3 Гбит/с".
    QCOMPARE(load_label(412e6, 37e6), QStringLiteral("↓ 412 Мбит/с ↑ 37 Мбит/с"));
    QCOMPARE(load_label(1.26e9, std::nullopt), QStringLiteral("↓ 1,3 Гбит/с ↑ —"));
    QCOMPARE(format_bit_rate(850), QStringLiteral("850 бит/с"));
    // Rounding can lift the unit: 999,700 bit/s shows as "1,0 Мбит/с".
    QCOMPARE(format_bit_rate(999'700), QStringLiteral("1,0 Мбит/с"));
    QVERIFY(link_width_for_speed(100 * kGig) > link_width_for_speed(kGig));
    QVERIFY(link_width_for_speed(kGig) > link_width_for_speed(10'000'000));
}

namespace {
using End = std::optional<InterfaceLoad>;

// An interface that answered: `out` and `in` in bit/s (negative: no rate).
End end(double out, double in, std::uint64_t speed = kGig, bool up = true)
{
    InterfaceLoad l;
    l.answered = true;
    l.oper_up = up;
    l.speed_bps = speed;
    // A rate is set only when both directions are given; a negative value leaves the end answered
    // but with no rate.
    if (out >= 0 && in >= 0)
        l.rate = CounterRate{in, out, 10};
    return l;
}
}  // namespace

void TestTrafficRates::link_loads_data()
{
    QTest::addColumn<End>("a");
    QTest::addColumn<End>("b");
    QTest::addColumn<bool>("drawn");
    QTest::addColumn<QColor>("from_a");
    QTest::addColumn<QColor>("from_b");
    QTest::addColumn<QString>("text");
    // In each row ↑ is traffic from a to b and ↓ from b to a, and each colour is that direction's
    // rate over the port speed.
    const End none;
    End silent = end(1e9, 1e9);
    // An agent that is silent keeps the link undrawn even though its end holds a rate.
    silent->agent_silent = true;
    QTest::newRow("nothing known") << none << none << false << QColor() << QColor() << QString();
    QTest::newRow("agent silent") << silent << none << false << QColor() << QColor() << QString();
    QTest::newRow("no rate yet") << end(-1, -1) << none << false << QColor() << QColor() << QString();
    // a sends half its speed to b and gets nothing back.
    QTest::newRow("a's end") << end(5e8, 0) << none << true << utilisation_colour(0.5) << utilisation_colour(0)
                             << "↓ 0 бит/с ↑ 500 Мбит/с";
    // Only b knows its interface: a → b is what b receives.
    QTest::newRow("b's end") << none << end(1e7, 7.5e8) << true << utilisation_colour(0.75)
                             << utilisation_colour(0.01) << "↓ 10 Мбит/с ↑ 750 Мбит/с";
    // Each direction is read where it leaves.
    QTest::newRow("both ends") << end(1e9, 9e8) << end(2e8, 1e9) << true << utilisation_colour(1.0)
                               << utilisation_colour(0.2) << "↓ 200 Мбит/с ↑ 1,0 Гбит/с";
    // A down interface is drawn in the down colour both ways, still with zero rates in the text.
    QTest::newRow("interface down") << end(0, 0, kGig, false) << none << true << interface_down_colour()
                                    << interface_down_colour() << "↓ 0 бит/с ↑ 0 бит/с";
    // With no speed, no ratio exists, so both directions take the unknown colour.
    QTest::newRow("no speed") << end(1e6, 1e6, 0) << none << true << unknown_rate_colour() << unknown_rate_colour()
                              << "↓ 1,0 Мбит/с ↑ 1,0 Мбит/с";
}

void TestTrafficRates::link_loads()
{
    QFETCH(End, a);
    QFETCH(End, b);
    QFETCH(bool, drawn);
    const std::optional<LinkLoad> load = link_load(a, b);
    QCOMPARE(load.has_value(), drawn);
    if (!drawn)
        return;
    // QTEST compares against the column of the same name in the current row.
    QTEST(load->from_a, "from_a");
    QTEST(load->from_b, "from_b");
    QTEST(load->text, "text");
}

void TestTrafficRates::bundles()
{
    // Two 1 Gbit/s cables: 1.5 Gbit/s out of a is 75 % of the bundle.
    const std::vector<CableLoads> two{{end(1e9, 1e8), std::nullopt}, {end(5e8, 1e8), std::nullopt}};
    // Outgoing rates add up across cables, 1e9 plus 5e8 over 2e9 of capacity, and the width
    // follows the total speed.
    const std::optional<LinkLoad> load = link_load(two);
    QVERIFY(load);
    QCOMPARE(load->from_a, utilisation_colour(0.75));
    QCOMPARE(load->text, QStringLiteral("↓ 200 Мбит/с ↑ 1,5 Гбит/с"));
    QCOMPARE(load->width, link_width_for_speed(2 * kGig));
    // One cable down of two: the bundle still carries; both down: black.
    const std::vector<CableLoads> one_down{{end(1e9, 0), std::nullopt}, {end(0, 0, kGig, false), std::nullopt}};
    // The result 0.5 shows that the down cable's 1 Gbit/s still counts in the capacity.
    QCOMPARE(link_load(one_down)->from_a, utilisation_colour(0.5));
    const std::vector<CableLoads> both_down{{end(0, 0, kGig, false), std::nullopt}, {end(0, 0, kGig, false), std::nullopt}};
    // The down colour appears only once every cable is down.
    QCOMPARE(link_load(both_down)->from_a, interface_down_colour());
}

KESTRUNE_TEST_MAIN(TestTrafficRates)
#include "test_traffic_rates.moc"
