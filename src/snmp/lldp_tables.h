#pragma once

#include "snmp/snmp_types.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <map>
#include <optional>
#include <vector>

// What one device tells about itself and its LLDP neighbours, read from the
// LLDP-MIB (1.0.8802.1.1.2), the interface tables and sysName.

// Chassis and port id subtypes as the LLDP-MIB numbers them.
enum class LldpChassisIdSubtype : int {
    ChassisComponent = 1,
    InterfaceAlias = 2,
    PortComponent = 3,
    MacAddress = 4,
    NetworkAddress = 5,
    InterfaceName = 6,
    Local = 7,
};
enum class LldpPortIdSubtype : int {
    InterfaceAlias = 1,
    PortComponent = 2,
    MacAddress = 3,
    NetworkAddress = 4,
    InterfaceName = 5,
    AgentCircuitId = 6,
    Local = 7,
};

// A chassis or port id exactly as the device sends it in its LLDP frames: the
// port id a device announces for a port is the port id its neighbour stores
// for it, byte for byte. Subtype 0: not read.
struct LldpId {
    int subtype = 0;
    QByteArray value;

    bool empty() const { return value.isEmpty(); }
    bool operator==(const LldpId&) const = default;
};

// A row of lldpLocPortTable.
struct LldpLocalPort {
    quint32 port_num = 0;
    LldpId id;
    QString description;
};

// A row of lldpRemTable with its management addresses (lldpRemManAddrTable).
struct LldpRemote {
    quint32 local_port_num = 0;
    quint32 index = 0;
    LldpId chassis_id;
    LldpId port_id;
    QString port_description;
    QString system_name;
    // LldpSystemCapabilitiesMap (BITS); empty when not read.
    QByteArray capabilities_supported;
    QByteArray capabilities_enabled;
    std::vector<QHostAddress> management_addresses;
};

// A row of the interface tables (ifTable and ifXTable).
struct InterfaceRow {
    int if_index = 0;
    QString name;         // ifName
    QString description;  // ifDescr
    QString alias;        // ifAlias
    QByteArray phys_address;
};

struct LldpTables {
    QString system_name;  // sysName.0, else lldpLocSysName.0
    LldpId chassis_id;    // lldpLocChassisIdSubtype.0 / lldpLocChassisId.0
    std::vector<QHostAddress> management_addresses;  // lldpLocManAddrTable
    std::map<quint32, LldpLocalPort> local_ports;    // by lldpLocPortNum
    std::vector<LldpRemote> remotes;                 // by local port, then lldpRemIndex
    std::map<int, InterfaceRow> interfaces;          // by ifIndex
    // Rows under a known column that could not be taken: a bad index, a
    // value of the wrong type, an address that does not fit its length.
    int rejected_rows = 0;
};

// The scalars to GET and the subtrees to walk for parse_lldp_tables. Walking
// columns rather than whole tables leaves out what is never used (counters,
// long system descriptions of every neighbour).
QList<SnmpOid> lldp_scalar_oids();
QList<SnmpOid> lldp_walk_roots();

// Takes the rows of the GETs and walks above in any order (rows of other
// subtrees are passed over). Missing columns leave their fields empty.
LldpTables parse_lldp_tables(const QList<SnmpVarbind>& rows);

// The ifIndex of a local port, found as the device names it: its port id,
// then its description, against ifName, ifDescr and ifAlias (and a MAC port id
// against ifPhysAddress). lldpLocPortNum is not taken for an ifIndex: many
// devices number their LLDP ports apart from their interfaces. A text that
// fits several interfaces is passed over for the next.
std::optional<int> lldp_port_if_index(const LldpTables& tables, const LldpId& id, const QString& description);

// "aa:bb:cc:dd:ee:ff" for MAC ids, the address for network-address ids, the
// text when it is printable, else the bytes in hexadecimal.
QString lldp_chassis_id_text(const LldpId& id);
QString lldp_port_id_text(const LldpId& id);

// The name a port is shown by: its id when the id is a name (interfaceName,
// interfaceAlias, a "local" id that is more than a number), else its
// description, else the id as text.
QString lldp_port_name(const LldpId& id, const QString& description);

// "Router" when routing is enabled, else "Switch" when bridging is, else
// "Generic"; the enabled capabilities when any is set, else the supported
// ones (some agents leave the enabled set empty).
QString lldp_model(const QByteArray& supported, const QByteArray& enabled);
