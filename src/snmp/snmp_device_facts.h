#pragma once

#include "snmp/snmp_types.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

// What a device says of itself through the system group and the interface
// tables (IF-MIB ifTable and ifXTable), read with numeric OIDs.

struct SnmpSystemFacts {
    QString name;         // sysName
    QString description;  // sysDescr
    QString object_id;    // sysObjectID, dotted
    std::optional<std::int64_t> uptime_ticks;  // sysUpTime, hundredths of a second
    QString contact;      // sysContact
    QString location;     // sysLocation
    // Objects the agent answered with a type of another kind (left empty).
    QStringList problems;
};

struct SnmpInterfaceFacts {
    std::uint32_t index = 0;  // ifIndex
    QString name;             // ifName, else ifDescr
    QString description;      // ifDescr
    QString alias;            // ifAlias
    int admin_status = 0;     // ifAdminStatus: 1 up, 2 down, 3 testing
    int oper_status = 0;      // ifOperStatus: 1 up ... 7 lowerLayerDown
    std::optional<std::uint64_t> speed_bps;  // ifSpeed, or ifHighSpeed beyond 4.29 Gbit/s
    QByteArray mac;           // ifPhysAddress
    std::optional<std::uint64_t> in_errors;
    std::optional<std::uint64_t> out_errors;
    // Octet counters of this reading, 64-bit where the agent has them, and
    // the agent's sysUpTime of the answer that carried each.
    std::optional<std::uint64_t> in_octets;
    std::optional<std::uint64_t> out_octets;
    bool wide_counters = false;
    std::int64_t in_stamp = -1;
    std::int64_t out_stamp = -1;
};

// The six scalars of the system group, for one GET.
QList<SnmpOid> snmp_system_oids();
SnmpSystemFacts parse_system_facts(const QList<SnmpVarbind>& rows);

// The interface columns in one walk, stamped with sysUpTime.
SnmpWalkPlan snmp_interface_walk();
// Only the octet counters, for the readings that measure rates.
SnmpWalkPlan snmp_counter_walk();
// Rows of either walk, one entry per ifIndex in ifIndex order.
QList<SnmpInterfaceFacts> parse_interface_facts(const QList<SnmpVarbind>& rows);

// Bits per second between two readings of one counter: the difference
// divided by the agent's own time between them (sysUpTime, which wraps at
// 2^32 hundredths). Nothing when a reading lacks its time, the time did not
// advance, or a 64-bit counter went back (the agent restarted). A 32-bit
// counter may have wrapped once.
std::optional<double> snmp_counter_rate(std::uint64_t first, std::int64_t first_stamp, std::uint64_t second,
                                        std::int64_t second_stamp, bool wide);

// "12 дн. 03:04:05"
QString format_uptime(std::int64_t ticks);
// "950 бит/с", "12.4 Мбит/с"
QString format_bitrate(double bits_per_second);
// "aa:bb:cc:dd:ee:ff"; empty for an empty address
QString format_mac(const QByteArray& address);
// IF-MIB names of ifAdminStatus / ifOperStatus values
QString interface_status_name(int status);
