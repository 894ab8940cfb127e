/*
 * Makes the requests and reads the answers for a device's system group and interface tables, and
 * formats their values for display. snmp_system_oids lists the six system scalars for one GET, and
 * parse_system_facts keeps each answer only when its type is the expected one. snmp_interface_walk
 * and snmp_counter_walk turn a column list into a walk plan stamped with sysUpTime, and
 * parse_interface_facts folds the rows of either walk into one record per ifIndex.
 * snmp_counter_rate then turns two stamped counter readings into bits per second.
 */
#include "snmp/snmp_device_facts.h"

#include "snmp/if_mib.h"

#include <QMap>

#include <cmath>

namespace {

// SNMPv2-MIB system group
const SnmpOid kSystem = SnmpOid::of("1.3.6.1.2.1.1");
// Given without the .0 instance: as the stamp of a walk it goes into a GETBULK, whose answer is
// the next object, sysUpTime.0.
const SnmpOid kSysUpTime = SnmpOid::of("1.3.6.1.2.1.1.3");
using namespace if_mib;

// One column of a walk: the table entry it belongs to, its column number under that entry, and the
// type every row of it must have.
struct ColumnRead {
    const SnmpOid* entry;
    std::uint32_t column;
    SnmpType type;
};

const ColumnRead kInterfaceColumns[] = {
    {&kIfEntry, IfDescr, SnmpType::OctetString},       {&kIfEntry, IfSpeed, SnmpType::Gauge32},
    {&kIfEntry, IfPhysAddress, SnmpType::OctetString}, {&kIfEntry, IfAdminStatus, SnmpType::Integer},
    {&kIfEntry, IfOperStatus, SnmpType::Integer},      {&kIfEntry, IfInOctets, SnmpType::Counter32},
    {&kIfEntry, IfInErrors, SnmpType::Counter32},      {&kIfEntry, IfOutOctets, SnmpType::Counter32},
    {&kIfEntry, IfOutErrors, SnmpType::Counter32},     {&kIfXEntry, IfName, SnmpType::OctetString},
    {&kIfXEntry, IfHCInOctets, SnmpType::Counter64},   {&kIfXEntry, IfHCOutOctets, SnmpType::Counter64},
    {&kIfXEntry, IfHighSpeed, SnmpType::Gauge32},      {&kIfXEntry, IfAlias, SnmpType::OctetString},
};

// The 32-bit and 64-bit octet counters are both walked, so parse_interface_facts can use the
// 64-bit pair where the agent has it and the 32-bit pair elsewhere.
const ColumnRead kCounterColumns[] = {
    {&kIfEntry, IfInOctets, SnmpType::Counter32},
    {&kIfEntry, IfOutOctets, SnmpType::Counter32},
    {&kIfXEntry, IfHCInOctets, SnmpType::Counter64},
    {&kIfXEntry, IfHCOutOctets, SnmpType::Counter64},
};

// Roots and types are appended in the same order, so plan.types[i] is the type of plan.roots[i];
// every plan is stamped with sysUpTime.
template <std::size_t N>
SnmpWalkPlan walk_of(const ColumnRead (&columns)[N])
{
    SnmpWalkPlan plan;
    for (const ColumnRead& c : columns) {
        plan.roots.append(c.entry->child(c.column));
        plan.types.append(c.type);
    }
    plan.stamp = kSysUpTime;
    return plan;
}

}  // namespace

QList<SnmpOid> snmp_system_oids()
{
    QList<SnmpOid> oids;
    // Arcs 1 to 6 under the system group, each with instance .0; for example i = 5 gives
    // 1.3.6.1.2.1.1.5.0.
    for (std::uint32_t i = 1; i <= 6; ++i)
        oids.append(kSystem.child(i).child(0));
    return oids;
}

SnmpSystemFacts parse_system_facts(const QList<SnmpVarbind>& rows)
{
    SnmpSystemFacts facts;
    for (const SnmpVarbind& vb : rows) {
        // Only scalar instances are taken: exactly two arcs below the group, the last one 0.
        // Exception values are skipped without being recorded as problems.
        if (vb.oid.size() != kSystem.size() + 2 || !vb.oid.isBelow(kSystem) || vb.oid[kSystem.size() + 1] != 0 ||
            vb.isException())
            continue;
        const std::uint32_t which = vb.oid[kSystem.size()];
        // sysObjectID (arc 2) must be an OID, sysUpTime (arc 3) TimeTicks, every other arc an
        // octet string.
        const SnmpType wanted = which == 2 ? SnmpType::ObjectId : which == 3 ? SnmpType::TimeTicks : SnmpType::OctetString;
        if (which < 1 || which > 6)
            continue;
        // A value of the wrong type is listed in problems and its field stays empty.
        if (vb.type != wanted) {
            facts.problems << QStringLiteral("%1: %2 вместо %3")
                                  .arg(vb.oid.toString(), snmp_type_name(vb.type), snmp_type_name(wanted));
            continue;
        }
        switch (which) {
        case 1: facts.description = vb.text(); break;
        case 2: facts.object_id = vb.oid_value.toString(); break;
        case 3: facts.uptime_ticks = vb.integer; break;
        case 4: facts.contact = vb.text(); break;
        case 5: facts.name = vb.text(); break;
        case 6: facts.location = vb.text(); break;
        default: break;
        }
    }
    return facts;
}

SnmpWalkPlan snmp_interface_walk() { return walk_of(kInterfaceColumns); }

SnmpWalkPlan snmp_counter_walk() { return walk_of(kCounterColumns); }

QList<SnmpInterfaceFacts> parse_interface_facts(const QList<SnmpVarbind>& rows)
{
    // A QMap keeps its keys sorted, so the output list comes out in ascending ifIndex order.
    QMap<std::uint32_t, SnmpInterfaceFacts> by_index;
    // ifSpeed and ifHighSpeed may come in either order.
    QMap<std::uint32_t, std::uint64_t> high_speed;
    for (const SnmpVarbind& vb : rows) {
        // Rows of both ifTable and ifXTable are taken; anything else is passed over.
        const SnmpOid* entry = vb.oid.isBelow(kIfEntry) ? &kIfEntry : vb.oid.isBelow(kIfXEntry) ? &kIfXEntry : nullptr;
        // A row of these tables is indexed by ifIndex alone.
        if (!entry || vb.oid.size() != entry->size() + 2)
            continue;
        const std::uint32_t column = vb.oid[entry->size()];
        const std::uint32_t index = vb.oid[entry->size() + 1];
        // The record is made by the first row of any column, so an interface that answered a
        // single column still appears.
        SnmpInterfaceFacts& f = by_index[index];
        f.index = index;
        const auto number = vb.unsignedValue();
        if (entry == &kIfEntry) {
            switch (column) {
            case IfDescr: f.description = vb.text(); break;
            case IfSpeed: f.speed_bps = number; break;
            case IfPhysAddress: f.mac = vb.bytes; break;
            case IfAdminStatus: f.admin_status = static_cast<int>(vb.integer); break;
            case IfOperStatus: f.oper_status = static_cast<int>(vb.integer); break;
            case IfInErrors: f.in_errors = number; break;
            case IfOutErrors: f.out_errors = number; break;
            case IfInOctets:
                // A 32-bit reading is kept only while no 64-bit one has come; a 64-bit one
                // arriving later overwrites it, so either order ends with the 64-bit value.
                if (!f.wide_counters) {
                    f.in_octets = number;
                    f.in_stamp = vb.stamp;
                }
                break;
            case IfOutOctets:
                if (!f.wide_counters) {
                    f.out_octets = number;
                    f.out_stamp = vb.stamp;
                }
                break;
            default: break;
            }
        } else {
            switch (column) {
            case IfName: f.name = vb.text(); break;
            case IfAlias: f.alias = vb.text(); break;
            case IfHighSpeed:
                // ifHighSpeed is kept apart and applied after all rows are read, since ifSpeed may
                // come before or after it.
                if (number)
                    high_speed[index] = *number;
                break;
            case IfHCInOctets:
                // The 64-bit pair wins over the 32-bit one: both or neither,
                // so in and out are counted alike.
                f.wide_counters = true;
                f.in_octets = number;
                f.in_stamp = vb.stamp;
                break;
            case IfHCOutOctets:
                f.wide_counters = true;
                f.out_octets = number;
                f.out_stamp = vb.stamp;
                break;
            default: break;
            }
        }
    }
    QList<SnmpInterfaceFacts> out;
    out.reserve(by_index.size());
    for (auto it = by_index.begin(); it != by_index.end(); ++it) {
        SnmpInterfaceFacts f = it.value();
        // An interface without ifName is shown by its ifDescr.
        if (f.name.isEmpty())
            f.name = f.description;
        // ifSpeed tops out at 2^32-1; beyond it ifHighSpeed (Mbit/s) counts.
        const auto high = high_speed.find(f.index);
        // ifHighSpeed is used only when ifSpeed is missing or at its ceiling. Example: ifSpeed
        // 4294967295 and ifHighSpeed 10000 give 10000 × 1000000 = 10 Gbit/s; an ifSpeed of
        // 1000000000 is kept whatever ifHighSpeed says.
        if (high != high_speed.end() && (!f.speed_bps || *f.speed_bps >= 0xffffffffULL))
            f.speed_bps = *high * 1000000ULL;
        out.append(std::move(f));
    }
    return out;
}

std::optional<double> snmp_counter_rate(std::uint64_t first, std::int64_t first_stamp, std::uint64_t second,
                                        std::int64_t second_stamp, bool wide)
{
    // A stamp of -1 means the answer carried no usable sysUpTime.
    if (first_stamp < 0 || second_stamp < 0)
        return std::nullopt;
    // Subtracting in 32 bits bridges one wrap of sysUpTime: first 4294967290 and second 10 give 16
    // ticks.
    const std::uint32_t ticks = static_cast<std::uint32_t>(second_stamp) - static_cast<std::uint32_t>(first_stamp);
    // A step back of the clock shows as a huge forward step: more than a
    // day between two readings a few seconds apart means a restart.
    if (ticks == 0 || ticks > 100u * 86400u)
        return std::nullopt;
    std::uint64_t delta = 0;
    if (wide) {
        // A smaller second reading of a 64-bit counter is taken as a reset and yields nothing.
        if (second < first)
            return std::nullopt;
        delta = second - first;
    } else {
        // Subtracting in 32 bits bridges one wrap of a 32-bit counter: first 4294967000 and second
        // 296 give 592 octets.
        delta = static_cast<std::uint32_t>(static_cast<std::uint32_t>(second) - static_cast<std::uint32_t>(first));
    }
    // Octets × 8 are bits, and × 100 turns ticks into seconds: 1250 octets over 100 ticks give
    // 10000 bit/s.
    return static_cast<double>(delta) * 8.0 * 100.0 / static_cast<double>(ticks);
}

QString format_uptime(std::int64_t ticks)
{
    if (ticks < 0)
        return {};
    // Ticks are hundredths of a second: 104644500 ticks are 1046445 s, shown as 12 days 02:40:45.
    const std::int64_t seconds = ticks / 100;
    return QStringLiteral("%1 дн. %2:%3:%4")
        .arg(seconds / 86400)
        .arg(seconds / 3600 % 24, 2, 10, QLatin1Char('0'))
        .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString format_bitrate(double bits_per_second)
{
    static const char* const units[] = {"бит/с", "кбит/с", "Мбит/с", "Гбит/с", "Тбит/с"};
    double value = bits_per_second;
    int unit = 0;
    // Divides by 1000 until under 1000 or at the last unit; 12400000 becomes 12.4 in the third
    // unit.
    while (std::abs(value) >= 1000.0 && unit < 4) {
        value /= 1000.0;
        ++unit;
    }
    const QString unit_text = QString::fromUtf8(units[unit]);
    // Below 1000 bit/s the value is rounded to a whole number; above it, under 10 keeps two
    // decimals, under 100 one, otherwise none.
    if (unit == 0)
        return QStringLiteral("%1 %2").arg(std::llround(value)).arg(unit_text);
    return QStringLiteral("%1 %2").arg(value, 0, 'f', value < 10 ? 2 : value < 100 ? 1 : 0).arg(unit_text);
}

QString format_mac(const QByteArray& address)
{
    // Each byte as two hex digits joined by ':'; an empty array gives an empty string.
    return QString::fromLatin1(address.toHex(':'));
}

QString interface_status_name(int status)
{
    switch (status) {
    case 1: return QStringLiteral("up");
    case 2: return QStringLiteral("down");
    case 3: return QStringLiteral("testing");
    case 4: return QStringLiteral("unknown");
    case 5: return QStringLiteral("dormant");
    case 6: return QStringLiteral("notPresent");
    case 7: return QStringLiteral("lowerLayerDown");
    // 0, the default of an unread status, gives an empty text; other numbers outside the IF-MIB
    // list are shown as digits.
    default: return status ? QString::number(status) : QString();
    }
}
