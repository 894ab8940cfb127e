// Device facts from rows as agents send them: interface speed and names,
// counter rates over the agent's own time, and the forms shown.
#include "snmp/snmp_device_facts.h"
#include "support/test_main.h"

#include <QTest>

namespace {

SnmpVarbind number(const char* oid, SnmpType type, std::uint64_t value, std::int64_t stamp = -1)
{
    SnmpVarbind vb;
    vb.oid = SnmpOid::of(oid);
    vb.type = type;
    if (type == SnmpType::Counter64)
        vb.counter64 = value;
    else
        vb.integer = static_cast<std::int64_t>(value);
    vb.stamp = stamp;
    return vb;
}

SnmpVarbind text(const char* oid, const QByteArray& value)
{
    SnmpVarbind vb;
    vb.oid = SnmpOid::of(oid);
    vb.type = SnmpType::OctetString;
    vb.bytes = value;
    return vb;
}

}  // namespace

// Registers std::optional<double> as a metatype so that it can be a QTest data column.
Q_DECLARE_METATYPE(std::optional<double>)

class TestSnmpFacts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void interface_speed_data();
    void interface_speed();
    void interface_rows();
    void counter_rate_data();
    void counter_rate();
    void system_group_with_wrong_types();
    void forms_data();
    void forms();
};

void TestSnmpFacts::interface_speed_data()
{
    QTest::addColumn<qint64>("if_speed");     // -1: absent
    QTest::addColumn<qint64>("high_speed");   // -1: absent
    QTest::addColumn<qint64>("expected");     // -1: unknown
    QTest::newRow("1 Gbit/s, both agree") << 1000000000LL << 1000LL << 1000000000LL;
    // An ifSpeed at its 32-bit ceiling is not trusted. ifHighSpeed in Mbit/s is used instead:
    // 10000 × 10^6 gives 10^10.
    QTest::newRow("10 Gbit/s, ifSpeed saturated") << 4294967295LL << 10000LL << 10000000000LL;
    QTest::newRow("100 Gbit/s, ifSpeed saturated") << 4294967295LL << 100000LL << 100000000000LL;
    // Below the ceiling, ifSpeed is exact and wins over the rounded ifHighSpeed of 2 Mbit/s.
    QTest::newRow("1.5 Mbit/s: ifSpeed is exact") << 1500000LL << 2LL << 1500000LL;
    // With only ifHighSpeed present: 100 × 10^6 gives 10^8.
    QTest::newRow("ifXTable only") << -1LL << 100LL << 100000000LL;
    QTest::newRow("ifTable only") << 10000000LL << -1LL << 10000000LL;
    QTest::newRow("neither") << -1LL << -1LL << -1LL;
}

void TestSnmpFacts::interface_speed()
{
    QFETCH(qint64, if_speed);
    QFETCH(qint64, high_speed);
    QFETCH(qint64, expected);
    // The ifDescr row makes interface 7 exist, so the speed rows have something to attach to.
    QList<SnmpVarbind> rows{text("1.3.6.1.2.1.2.2.1.2.7", "eth7")};
    if (high_speed >= 0)  // ifXTable first: the order must not matter
        rows.prepend(number("1.3.6.1.2.1.31.1.1.1.15.7", SnmpType::Gauge32, static_cast<std::uint64_t>(high_speed)));
    if (if_speed >= 0)
        rows << number("1.3.6.1.2.1.2.2.1.5.7", SnmpType::Gauge32, static_cast<std::uint64_t>(if_speed));
    const auto list = parse_interface_facts(rows);
    QCOMPARE(list.size(), 1);
    QCOMPARE(list[0].index, 7u);
    QCOMPARE(list[0].speed_bps.has_value(), expected >= 0);
    if (expected >= 0)
        QCOMPARE(static_cast<qint64>(*list[0].speed_bps), expected);
}

void TestSnmpFacts::interface_rows()
{
    const QList<SnmpVarbind> rows{
        text("1.3.6.1.2.1.2.2.1.2.1", "lo"),
        text("1.3.6.1.2.1.2.2.1.2.12", "GigabitEthernet1/0/24"),
        text("1.3.6.1.2.1.2.2.1.6.12", QByteArray::fromHex("0011223344aa")),
        number("1.3.6.1.2.1.2.2.1.7.12", SnmpType::Integer, 1),
        number("1.3.6.1.2.1.2.2.1.8.12", SnmpType::Integer, 7),
        number("1.3.6.1.2.1.2.2.1.10.12", SnmpType::Counter32, 5, 100),
        number("1.3.6.1.2.1.2.2.1.14.12", SnmpType::Counter32, 3),
        number("1.3.6.1.2.1.2.2.1.20.12", SnmpType::Counter32, 4),
        text("1.3.6.1.2.1.31.1.1.1.1.12", "Gi1/0/24"),
        number("1.3.6.1.2.1.31.1.1.1.6.12", SnmpType::Counter64, 9000000000ULL, 101),
        number("1.3.6.1.2.1.31.1.1.1.10.12", SnmpType::Counter64, 7, 101),
        text("1.3.6.1.2.1.31.1.1.1.18.12", "uplink"),
        // A row of another table under the same entry is not an interface.
        text("1.3.6.1.2.1.2.2.1.2.12.5", "not an ifIndex"),
    };
    const auto list = parse_interface_facts(rows);
    // The row with an extra index arc is not taken as an interface, so there are only ifIndex 1
    // and 12.
    QCOMPARE(list.size(), 2);
    QCOMPARE(list[0].index, 1u);
    QCOMPARE(list[0].name, QStringLiteral("lo"));  // no ifName: ifDescr
    const SnmpInterfaceFacts& gi = list[1];
    QCOMPARE(gi.name, QStringLiteral("Gi1/0/24"));
    QCOMPARE(gi.description, QStringLiteral("GigabitEthernet1/0/24"));
    QCOMPARE(gi.alias, QStringLiteral("uplink"));
    QCOMPARE(format_mac(gi.mac), QStringLiteral("00:11:22:33:44:aa"));
    QCOMPARE(interface_status_name(gi.admin_status), QStringLiteral("up"));
    // Status value 7 is named lowerLayerDown.
    QCOMPARE(interface_status_name(gi.oper_status), QStringLiteral("lowerLayerDown"));
    QCOMPARE(*gi.in_errors, 3u);
    QCOMPARE(*gi.out_errors, 4u);
    // The 64-bit counters win over the 32-bit ones, with their own stamps.
    QVERIFY(gi.wide_counters);
    QCOMPARE(*gi.in_octets, 9000000000ULL);
    // The stamp is 101, from the Counter64 row, not 100 from the Counter32 row.
    QCOMPARE(gi.in_stamp, 101);
}

void TestSnmpFacts::counter_rate_data()
{
    QTest::addColumn<quint64>("first");
    QTest::addColumn<qint64>("first_stamp");
    QTest::addColumn<quint64>("second");
    QTest::addColumn<qint64>("second_stamp");
    QTest::addColumn<bool>("wide");
    QTest::addColumn<std::optional<double>>("expected");
    // Stamps are in hundredths of a second: 1,000,000 bytes × 8 over 500 ticks (5 s) gives
    // 1,600,000 bit/s.
    QTest::newRow("1 MB in 5 s") << 1000ULL << 100LL << 1001000ULL << 600LL << true << std::optional<double>(1600000.0);
    // 1000 bytes × 8 over 250 ticks (2.5 s) gives 3200 bit/s. Only the stamps give the time, so
    // the real time between polls plays no part.
    QTest::newRow("agent's time, not ours: 2.5 s") << 0ULL << 0LL << 1000ULL << 250LL << true
                                                   << std::optional<double>(3200.0);
    // Wrapped once: 2^32 − 4294967000 = 296, plus 704, gives 1000 bytes in 1 s, which is 8000
    // bit/s.
    QTest::newRow("32-bit counter wrapped once") << 4294967000ULL << 100LL << 704ULL << 200LL << false
                                                 << std::optional<double>(8000.0);
    // A 64-bit counter is not taken to wrap, so going back means no rate.
    QTest::newRow("64-bit counter went back: agent restarted") << 5000ULL << 100LL << 10ULL << 200LL << true
                                                               << std::optional<double>();
    // The stamp wraps too: 50 ticks up to 2^32 plus 50 after it make 100 ticks (1 s), so 100 bytes
    // give 800 bit/s.
    QTest::newRow("sysUpTime wrapped at 2^32") << 0ULL << 4294967246LL << 100ULL << 50LL << true
                                               << std::optional<double>(800.0);
    // A missing stamp, an unchanged stamp, or a stamp that went back all give no rate rather than
    // a division by zero or a negative time.
    QTest::newRow("no time in one reading") << 0ULL << -1LL << 100ULL << 50LL << true << std::optional<double>();
    QTest::newRow("time did not advance") << 0ULL << 70LL << 100ULL << 70LL << true << std::optional<double>();
    QTest::newRow("uptime went back: restarted") << 0ULL << 500LL << 100ULL << 300LL << true
                                                 << std::optional<double>();
}

void TestSnmpFacts::counter_rate()
{
    QFETCH(quint64, first);
    QFETCH(qint64, first_stamp);
    QFETCH(quint64, second);
    QFETCH(qint64, second_stamp);
    QFETCH(bool, wide);
    QFETCH(std::optional<double>, expected);
    const auto rate = snmp_counter_rate(first, first_stamp, second, second_stamp, wide);
    QCOMPARE(rate.has_value(), expected.has_value());
    if (expected)
        QCOMPARE(*rate, *expected);
}

void TestSnmpFacts::system_group_with_wrong_types()
{
    // sysUpTime arrives as text and sysLocation as an integer, so both are refused and recorded as
    // problems. The NoSuchObject for sysContact only leaves the field empty and adds no problem.
    QList<SnmpVarbind> rows{text("1.3.6.1.2.1.1.5.0", "core-1"), text("1.3.6.1.2.1.1.3.0", "a long time"),
                            number("1.3.6.1.2.1.1.6.0", SnmpType::Integer, 4)};
    SnmpVarbind missing;
    missing.oid = SnmpOid::of("1.3.6.1.2.1.1.4.0");
    missing.type = SnmpType::NoSuchObject;
    rows << missing;
    const SnmpSystemFacts facts = parse_system_facts(rows);
    QCOMPARE(facts.name, QStringLiteral("core-1"));
    QVERIFY(!facts.uptime_ticks);
    QVERIFY(facts.location.isEmpty());
    QVERIFY(facts.contact.isEmpty());
    QCOMPARE(facts.problems.size(), 2);
    // The message gives the OID, the type received and the type expected.
    QVERIFY2(facts.problems[0].contains(QStringLiteral("1.3.6.1.2.1.1.3.0: OCTET STRING вместо TimeTicks")),
             qPrintable(facts.problems[0]));
}

void TestSnmpFacts::forms_data()
{
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("expected");
    // 31200 ticks are 312 s, which is 5 min 12 s.
    QTest::newRow("uptime, minutes") << format_uptime(31200) << "0 дн. 00:05:12";
    QTest::newRow("uptime, days") << format_uptime(100LL * (3 * 86400 + 4 * 3600 + 5 * 60 + 6)) << "3 дн. 04:05:06";
    // The largest TimeTicks value, 4294967295 hundredths, is 497 days 02:27:52.
    QTest::newRow("uptime, the largest TimeTicks") << format_uptime(4294967295LL) << "497 дн. 02:27:52";
    QTest::newRow("bit/s") << format_bitrate(950) << "950 бит/с";
    QTest::newRow("Mbit/s") << format_bitrate(12400000) << "12.4 Мбит/с";
    // Gbit/s gets two decimals while Mbit/s gets one, so 10^9 is shown as "1.00".
    QTest::newRow("Gbit/s") << format_bitrate(1e9) << "1.00 Гбит/с";
    QTest::newRow("MAC") << format_mac(QByteArray::fromHex("a0b1c2d3e4f5")) << "a0:b1:c2:d3:e4:f5";
    // An empty MAC is shown as an empty string.
    QTest::newRow("no MAC") << format_mac({}) << "";
}

void TestSnmpFacts::forms()
{
    QFETCH(QString, shown);
    QFETCH(QString, expected);
    // Each value is formatted in forms_data itself, so this slot only compares strings.
    QCOMPARE(shown, expected);
}

KESTRUNE_TEST_MAIN(TestSnmpFacts)
#include "test_snmp_facts.moc"
