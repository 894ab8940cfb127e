/*
 * Serves the recorded SNMP answers of three cabled devices, and the map they sit on, so LLDP link
 * searches can be tested without agents. Each walk text goes through walk_rows into rows, can lose
 * whole subtrees through without(), and is then parsed into LLDP tables. The node ids here are the
 * ones lab_map_nodes() gives, and that shared id is what ties a walk to its map node. The walks
 * agree with one another: each remote entry names a chassis MAC and a port that the device at the
 * other end reports as its own, except the edge router, which no walk and no map node describes.
 */
#pragma once

#include "walk_text.h"

// Three devices cabled together, their tables as their agents answer:
//
//   ex-core (Junos-like)   ge-0/0/2  <-> Gi1/0/24  sw-access (IOS-like)
//                          ge-0/0/10 <-> Gi1/0/23
//                          ge-0/0/11 <-> xe-0/1/0  edge-rtr (not on the map)
//   sw-access              Gi1/0/1   <-> eth0      srv1 (lldpd on Linux)
//
// ex-core numbers its LLDP ports by ifIndex and announces them with the
// "local" subtype (the ifIndex as text, the name as description).
// sw-access numbers its LLDP ports 1..48 while its interfaces are 10101...,
// and has an unrelated ifIndex 1 (Vlan1). srv1 announces its port by MAC
// with the interface name as description.

inline constexpr quint64 kExCore = 11;
// Together with kExCore these are the map node ids; the tests print a link as its two ids, so
// 11-12 is the core-switch cable bundle and 12-13 the switch-server cable.
inline constexpr quint64 kSwAccess = 12;
inline constexpr quint64 kSrv1 = 13;

inline const char* const kExCoreWalk = R"(
.1.3.6.1.2.1.1.5.0 = STRING: "ex-core"
.1.0.8802.1.1.2.1.3.1.0 = INTEGER: 4
.1.0.8802.1.1.2.1.3.2.0 = Hex-STRING: 00 1F 12 AA 00 01
.1.0.8802.1.1.2.1.3.3.0 = STRING: "ex-core"
.1.0.8802.1.1.2.1.3.7.1.2.515 = INTEGER: 7
.1.0.8802.1.1.2.1.3.7.1.2.516 = INTEGER: 7
.1.0.8802.1.1.2.1.3.7.1.2.517 = INTEGER: 7
.1.0.8802.1.1.2.1.3.7.1.3.515 = STRING: "515"
.1.0.8802.1.1.2.1.3.7.1.3.516 = STRING: "516"
.1.0.8802.1.1.2.1.3.7.1.3.517 = STRING: "517"
.1.0.8802.1.1.2.1.3.7.1.4.515 = STRING: "ge-0/0/2"
.1.0.8802.1.1.2.1.3.7.1.4.516 = STRING: "ge-0/0/10"
.1.0.8802.1.1.2.1.3.7.1.4.517 = STRING: "ge-0/0/11"
.1.0.8802.1.1.2.1.3.8.1.3.1.4.192.0.2.1 = INTEGER: 5
.1.0.8802.1.1.2.1.4.1.1.4.0.515.1 = INTEGER: 4
.1.0.8802.1.1.2.1.4.1.1.4.0.516.2 = INTEGER: 4
.1.0.8802.1.1.2.1.4.1.1.4.0.517.3 = INTEGER: 4
.1.0.8802.1.1.2.1.4.1.1.5.0.515.1 = Hex-STRING: 00 1A 2B 3C 4D 5E
.1.0.8802.1.1.2.1.4.1.1.5.0.516.2 = Hex-STRING: 00 1A 2B 3C 4D 5E
.1.0.8802.1.1.2.1.4.1.1.5.0.517.3 = Hex-STRING: 00 00 5E 00 53 01
.1.0.8802.1.1.2.1.4.1.1.6.0.515.1 = INTEGER: 5
.1.0.8802.1.1.2.1.4.1.1.6.0.516.2 = INTEGER: 5
.1.0.8802.1.1.2.1.4.1.1.6.0.517.3 = INTEGER: 5
.1.0.8802.1.1.2.1.4.1.1.7.0.515.1 = STRING: "Gi1/0/24"
.1.0.8802.1.1.2.1.4.1.1.7.0.516.2 = STRING: "Gi1/0/23"
.1.0.8802.1.1.2.1.4.1.1.7.0.517.3 = STRING: "xe-0/1/0"
.1.0.8802.1.1.2.1.4.1.1.8.0.515.1 = STRING: "GigabitEthernet1/0/24"
.1.0.8802.1.1.2.1.4.1.1.8.0.516.2 = STRING: "GigabitEthernet1/0/23"
.1.0.8802.1.1.2.1.4.1.1.8.0.517.3 = STRING: "to ex-core"
.1.0.8802.1.1.2.1.4.1.1.9.0.515.1 = STRING: "sw-access.example.org"
.1.0.8802.1.1.2.1.4.1.1.9.0.516.2 = STRING: "sw-access.example.org"
.1.0.8802.1.1.2.1.4.1.1.9.0.517.3 = STRING: "edge-rtr"
.1.0.8802.1.1.2.1.4.1.1.11.0.515.1 = Hex-STRING: 28 00
.1.0.8802.1.1.2.1.4.1.1.11.0.516.2 = Hex-STRING: 28 00
.1.0.8802.1.1.2.1.4.1.1.11.0.517.3 = Hex-STRING: 28 00
.1.0.8802.1.1.2.1.4.1.1.12.0.515.1 = Hex-STRING: 20 00
.1.0.8802.1.1.2.1.4.1.1.12.0.516.2 = Hex-STRING: 20 00
.1.0.8802.1.1.2.1.4.1.1.12.0.517.3 = Hex-STRING: 08 00
.1.0.8802.1.1.2.1.4.2.1.3.0.515.1.1.4.192.0.2.2 = INTEGER: 2
.1.0.8802.1.1.2.1.4.2.1.3.0.516.2.1.4.192.0.2.2 = INTEGER: 2
.1.0.8802.1.1.2.1.4.2.1.3.0.517.3.1.4.192.0.2.254 = INTEGER: 2
.1.3.6.1.2.1.2.2.1.2.515 = STRING: "ge-0/0/2"
.1.3.6.1.2.1.2.2.1.2.516 = STRING: "ge-0/0/10"
.1.3.6.1.2.1.2.2.1.2.517 = STRING: "ge-0/0/11"
.1.3.6.1.2.1.2.2.1.6.515 = Hex-STRING: 00 1F 12 AA 02 03
.1.3.6.1.2.1.2.2.1.6.516 = Hex-STRING: 00 1F 12 AA 02 0B
.1.3.6.1.2.1.2.2.1.6.517 = Hex-STRING: 00 1F 12 AA 02 0C
.1.3.6.1.2.1.31.1.1.1.1.515 = STRING: "ge-0/0/2"
.1.3.6.1.2.1.31.1.1.1.1.516 = STRING: "ge-0/0/10"
.1.3.6.1.2.1.31.1.1.1.1.517 = STRING: "ge-0/0/11"
.1.3.6.1.2.1.31.1.1.1.18.515 = STRING: "sw-access"
.1.3.6.1.2.1.31.1.1.1.18.516 = STRING: "sw-access"
.1.3.6.1.2.1.31.1.1.1.18.517 = STRING: "ISP"
)";

// Local port numbers 1, 23 and 24 are not ifIndexes: the names Gi1/0/1, Gi1/0/23 and Gi1/0/24 are
// ifName of 10101, 10123 and 10124, and the tests expect those, so taking port number 1 as an
// ifIndex would land on Vlan1. Its entries for the core give the core's local-subtype ids "516"
// and "515", with the interface names only as descriptions. The entry for srv1 on port 1 gives a
// MAC port id, with eth0 as its description.
inline const char* const kSwAccessWalk = R"(
.1.3.6.1.2.1.1.5.0 = STRING: "sw-access.example.org"
.1.0.8802.1.1.2.1.3.1.0 = INTEGER: 4
.1.0.8802.1.1.2.1.3.2.0 = Hex-STRING: 00 1A 2B 3C 4D 5E
.1.0.8802.1.1.2.1.3.3.0 = STRING: "sw-access.example.org"
.1.0.8802.1.1.2.1.3.7.1.2.1 = INTEGER: 5
.1.0.8802.1.1.2.1.3.7.1.2.23 = INTEGER: 5
.1.0.8802.1.1.2.1.3.7.1.2.24 = INTEGER: 5
.1.0.8802.1.1.2.1.3.7.1.3.1 = STRING: "Gi1/0/1"
.1.0.8802.1.1.2.1.3.7.1.3.23 = STRING: "Gi1/0/23"
.1.0.8802.1.1.2.1.3.7.1.3.24 = STRING: "Gi1/0/24"
.1.0.8802.1.1.2.1.3.7.1.4.1 = STRING: "GigabitEthernet1/0/1"
.1.0.8802.1.1.2.1.3.7.1.4.23 = STRING: "GigabitEthernet1/0/23"
.1.0.8802.1.1.2.1.3.7.1.4.24 = STRING: "GigabitEthernet1/0/24"
.1.0.8802.1.1.2.1.3.8.1.3.1.4.192.0.2.2 = INTEGER: 5
.1.0.8802.1.1.2.1.4.1.1.4.0.1.5 = INTEGER: 4
.1.0.8802.1.1.2.1.4.1.1.4.0.23.4 = INTEGER: 4
.1.0.8802.1.1.2.1.4.1.1.4.0.24.3 = INTEGER: 4
.1.0.8802.1.1.2.1.4.1.1.5.0.1.5 = Hex-STRING: 52 54 00 AB CD EF
.1.0.8802.1.1.2.1.4.1.1.5.0.23.4 = Hex-STRING: 00 1F 12 AA 00 01
.1.0.8802.1.1.2.1.4.1.1.5.0.24.3 = Hex-STRING: 00 1F 12 AA 00 01
.1.0.8802.1.1.2.1.4.1.1.6.0.1.5 = INTEGER: 3
.1.0.8802.1.1.2.1.4.1.1.6.0.23.4 = INTEGER: 7
.1.0.8802.1.1.2.1.4.1.1.6.0.24.3 = INTEGER: 7
.1.0.8802.1.1.2.1.4.1.1.7.0.1.5 = Hex-STRING: 52 54 00 12 34 56
.1.0.8802.1.1.2.1.4.1.1.7.0.23.4 = STRING: "516"
.1.0.8802.1.1.2.1.4.1.1.7.0.24.3 = STRING: "515"
.1.0.8802.1.1.2.1.4.1.1.8.0.1.5 = STRING: "eth0"
.1.0.8802.1.1.2.1.4.1.1.8.0.23.4 = STRING: "ge-0/0/10"
.1.0.8802.1.1.2.1.4.1.1.8.0.24.3 = STRING: "ge-0/0/2"
.1.0.8802.1.1.2.1.4.1.1.9.0.1.5 = STRING: "srv1"
.1.0.8802.1.1.2.1.4.1.1.9.0.23.4 = STRING: "ex-core"
.1.0.8802.1.1.2.1.4.1.1.9.0.24.3 = STRING: "ex-core"
.1.0.8802.1.1.2.1.4.1.1.11.0.1.5 = Hex-STRING: 01 00
.1.0.8802.1.1.2.1.4.1.1.11.0.23.4 = Hex-STRING: 28 00
.1.0.8802.1.1.2.1.4.1.1.11.0.24.3 = Hex-STRING: 28 00
.1.0.8802.1.1.2.1.4.1.1.12.0.1.5 = Hex-STRING: 01 00
.1.0.8802.1.1.2.1.4.1.1.12.0.23.4 = Hex-STRING: 28 00
.1.0.8802.1.1.2.1.4.1.1.12.0.24.3 = Hex-STRING: 28 00
.1.0.8802.1.1.2.1.4.2.1.3.0.1.5.1.4.192.0.2.10 = INTEGER: 2
.1.0.8802.1.1.2.1.4.2.1.3.0.23.4.1.4.192.0.2.1 = INTEGER: 2
.1.0.8802.1.1.2.1.4.2.1.3.0.24.3.1.4.192.0.2.1 = INTEGER: 2
.1.3.6.1.2.1.2.2.1.2.1 = STRING: "Vlan1"
.1.3.6.1.2.1.2.2.1.2.10101 = STRING: "GigabitEthernet1/0/1"
.1.3.6.1.2.1.2.2.1.2.10123 = STRING: "GigabitEthernet1/0/23"
.1.3.6.1.2.1.2.2.1.2.10124 = STRING: "GigabitEthernet1/0/24"
.1.3.6.1.2.1.2.2.1.6.1 = Hex-STRING: 00 1A 2B 3C 4D 40
.1.3.6.1.2.1.2.2.1.6.10101 = Hex-STRING: 00 1A 2B 3C 4D 01
.1.3.6.1.2.1.2.2.1.6.10123 = Hex-STRING: 00 1A 2B 3C 4D 17
.1.3.6.1.2.1.2.2.1.6.10124 = Hex-STRING: 00 1A 2B 3C 4D 18
.1.3.6.1.2.1.31.1.1.1.1.1 = STRING: "Vl1"
.1.3.6.1.2.1.31.1.1.1.1.10101 = STRING: "Gi1/0/1"
.1.3.6.1.2.1.31.1.1.1.1.10123 = STRING: "Gi1/0/23"
.1.3.6.1.2.1.31.1.1.1.1.10124 = STRING: "Gi1/0/24"
.1.3.6.1.2.1.31.1.1.1.18.1 = STRING: ""
.1.3.6.1.2.1.31.1.1.1.18.10101 = STRING: "srv1"
.1.3.6.1.2.1.31.1.1.1.18.10123 = STRING: "uplink"
.1.3.6.1.2.1.31.1.1.1.18.10124 = STRING: "uplink"
)";

// Its one LLDP port, number 2, has a MAC port id equal to ifPhysAddress of ifIndex 2 and eth0 as
// description, which is how the tests reach eth0#2. It serves no ifXTable, and lo has an empty
// physical address.
inline const char* const kSrv1Walk = R"(
.1.3.6.1.2.1.1.5.0 = STRING: "srv1"
.1.0.8802.1.1.2.1.3.1.0 = INTEGER: 4
.1.0.8802.1.1.2.1.3.2.0 = Hex-STRING: 52 54 00 AB CD EF
.1.0.8802.1.1.2.1.3.3.0 = STRING: "srv1"
.1.0.8802.1.1.2.1.3.7.1.2.2 = INTEGER: 3
.1.0.8802.1.1.2.1.3.7.1.3.2 = Hex-STRING: 52 54 00 12 34 56
.1.0.8802.1.1.2.1.3.7.1.4.2 = STRING: "eth0"
.1.0.8802.1.1.2.1.3.8.1.3.1.4.192.0.2.10 = INTEGER: 5
.1.0.8802.1.1.2.1.4.1.1.4.0.2.1 = INTEGER: 4
.1.0.8802.1.1.2.1.4.1.1.5.0.2.1 = Hex-STRING: 00 1A 2B 3C 4D 5E
.1.0.8802.1.1.2.1.4.1.1.6.0.2.1 = INTEGER: 5
.1.0.8802.1.1.2.1.4.1.1.7.0.2.1 = STRING: "Gi1/0/1"
.1.0.8802.1.1.2.1.4.1.1.8.0.2.1 = STRING: "GigabitEthernet1/0/1"
.1.0.8802.1.1.2.1.4.1.1.9.0.2.1 = STRING: "sw-access.example.org"
.1.0.8802.1.1.2.1.4.1.1.11.0.2.1 = Hex-STRING: 28 00
.1.0.8802.1.1.2.1.4.1.1.12.0.2.1 = Hex-STRING: 20 00
.1.0.8802.1.1.2.1.4.2.1.3.0.2.1.1.4.192.0.2.2 = INTEGER: 2
.1.3.6.1.2.1.2.2.1.2.1 = STRING: "lo"
.1.3.6.1.2.1.2.2.1.2.2 = STRING: "eth0"
.1.3.6.1.2.1.2.2.1.6.1 = STRING: ""
.1.3.6.1.2.1.2.2.1.6.2 = Hex-STRING: 52 54 00 12 34 56
.1.3.6.1.2.1.31.1.1.1.1.1 = STRING: "lo"
.1.3.6.1.2.1.31.1.1.1.1.2 = STRING: "eth0"
)";

// The map the three sit on: names as an administrator typed them.
inline std::vector<MapNodeRef> lab_map_nodes()
{
    // The names differ from the announced system names ("SW-ACCESS" against
    // "sw-access.example.org"), but each address is the one that device lists as its own
    // management address. edge-rtr has no node here, so it comes out as unknown.
    return {{kExCore, QStringLiteral("ex-core"), QStringLiteral("192.0.2.1")},
            {kSwAccess, QStringLiteral("SW-ACCESS"), QStringLiteral("192.0.2.2")},
            {kSrv1, QStringLiteral("srv1"), QStringLiteral("192.0.2.10")}};
}

// The rows of a walk text without those under any of `prefixes` (columns or
// tables an agent does not serve).
inline SnmpRows without(SnmpRows rows, const QStringList& prefixes)
{
    // Each prefix has to parse as an OID, because the parse result is used directly; a prefix may
    // be a whole table, a column or a single cell.
    std::vector<SnmpOid> cut;
    for (const QString& p : prefixes)
        cut.push_back(*SnmpOid::parse(p));
    // A row goes when its OID equals a prefix or lies below it. So "1.3.6.1.2.1.31" removes ifName
    // and ifAlias on every device, while a cell such as the switch's port-1 column entry removes
    // only that one row.
    rows.removeIf([&](const SnmpVarbind& row) {
        return std::any_of(cut.begin(), cut.end(), [&](const SnmpOid& c) { return row.oid == c || row.oid.isBelow(c); });
    });
    // The rows were taken by value, so the caller's copy is left as it was.
    return rows;
}
