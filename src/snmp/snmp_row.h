#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

// One varbind of an SNMP answer, in numeric form only (no MIB files are read).
using SnmpOid = std::vector<quint32>;

// IpAddress, in host byte order.
struct SnmpIpAddress {
    quint32 address = 0;
    bool operator==(const SnmpIpAddress&) const = default;
};

// Counter32, Gauge32, TimeTicks and Counter64.
struct SnmpUnsigned {
    quint64 value = 0;
    bool operator==(const SnmpUnsigned&) const = default;
};

// INTEGER → qint64; OCTET STRING, BITS and Opaque → QByteArray; OBJECT
// IDENTIFIER → SnmpOid. NULL and the exceptions noSuchObject, noSuchInstance
// and endOfMibView are std::monostate: the row says the agent has no value.
using SnmpValue = std::variant<std::monostate, qint64, SnmpUnsigned, QByteArray, SnmpOid, SnmpIpAddress>;

struct SnmpRow {
    SnmpOid oid;
    SnmpValue value;
};
using SnmpRows = std::vector<SnmpRow>;

// "1.3.6.1.2.1.1.5.0" or ".1.3.6.1.2.1.1.5.0"; nothing for anything else
// (empty parts, signs, sub-identifiers past 2^32 - 1, more than 128 of them).
std::optional<SnmpOid> parse_oid(std::string_view text);
QString oid_text(const SnmpOid& oid);

// Whether `oid` lies under `prefix` (equal counts as under).
bool oid_starts_with(const SnmpOid& oid, const SnmpOid& prefix);
