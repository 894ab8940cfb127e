/*
 * Turns the raw varbinds of an LLDP-MIB and IF-MIB read into LldpTables, and gives the helpers
 * that read those tables. lldp_scalar_oids and lldp_walk_roots name what the poller fetches.
 * parse_lldp_tables sorts each answer by the table it falls under, checks the shape of its index
 * and the type of its value, and fills in local ports, management addresses, remote entries and
 * interface rows, counting the malformed rows. lldp_port_if_index, lldp_port_name, the id text
 * functions and lldp_model then read those tables to tie a neighbour's port to an interface and to
 * label the neighbour.
 */
#include "snmp/lldp_tables.h"

#include "snmp/if_mib.h"

#include <QStringDecoder>
#include <algorithm>
#include <array>
#include <tuple>

namespace {

// LLDP-MIB lldpObjects.
const SnmpOid kLocChassisIdSubtype{1, 0, 8802, 1, 1, 2, 1, 3, 1};
const SnmpOid kLocChassisId{1, 0, 8802, 1, 1, 2, 1, 3, 2};
const SnmpOid kLocSysName{1, 0, 8802, 1, 1, 2, 1, 3, 3};
const SnmpOid kLocPortEntry{1, 0, 8802, 1, 1, 2, 1, 3, 7, 1};
const SnmpOid kLocManAddrEntry{1, 0, 8802, 1, 1, 2, 1, 3, 8, 1};
const SnmpOid kRemEntry{1, 0, 8802, 1, 1, 2, 1, 4, 1, 1};
const SnmpOid kRemManAddrEntry{1, 0, 8802, 1, 1, 2, 1, 4, 2, 1};
// MIB-2.
const SnmpOid kSysName{1, 3, 6, 1, 2, 1, 1, 5};

// Column numbers of the local port and remote tables, read as the first arc after the entry OID.
enum LocPortColumn : quint32 { LocPortIdSubtype = 2, LocPortId = 3, LocPortDesc = 4 };
enum RemColumn : quint32 {
    RemChassisIdSubtype = 4,
    RemChassisId = 5,
    RemPortIdSubtype = 6,
    RemPortId = 7,
    RemPortDesc = 8,
    RemSysName = 9,
    RemSysCapSupported = 11,
    RemSysCapEnabled = 12,
};
// Each management address table is walked on one column only; the address itself is read from the
// row index, never from the value.
constexpr quint32 kLocManAddrLen = 3;
constexpr quint32 kRemManAddrIfSubtype = 3;
using namespace if_mib;

// IANA address families of management addresses and network-address ids.
constexpr int kFamilyIpv4 = 1;
constexpr int kFamilyIpv6 = 2;

// SnmpAdminString and LLDP ids are at most 255 octets; longer answers are cut.
constexpr qsizetype kMaxText = 255;

// Appends arcs to a copy of base, e.g. child(kSysName, {0}) gives the .0 instance of sysName.
SnmpOid child(const SnmpOid& base, std::initializer_list<quint32> tail)
{
    std::vector<std::uint32_t> arcs = base.arcs();
    arcs.insert(arcs.end(), tail);
    return SnmpOid(std::move(arcs));
}

// True for the prefix itself as well as for any OID under it.
bool oid_starts_with(const SnmpOid& oid, const SnmpOid& prefix)
{
    return oid == prefix || oid.isBelow(prefix);
}

// Only string-like types count. An overlong value is cut to kMaxText octets rather than refused.
std::optional<QByteArray> octets(const SnmpVarbind& value)
{
    if (value.type == SnmpType::OctetString || value.type == SnmpType::Opaque)
        return value.bytes.left(kMaxText);
    return std::nullopt;
}

// Unsigned types are taken only when they fit a signed 32-bit number, so a larger Counter64 gives
// no value.
std::optional<qint64> integer(const SnmpVarbind& value)
{
    if (value.type == SnmpType::Integer)
        return value.integer;
    if (value.type == SnmpType::Counter32 || value.type == SnmpType::Gauge32 || value.type == SnmpType::TimeTicks
        || value.type == SnmpType::Counter64) {
        if (const auto v = value.unsignedValue(); v && *v <= quint64(INT32_MAX))
            return qint64(*v);
    }
    return std::nullopt;
}

// Agents pad with NULs and spaces; a name with a line break in it would break
// a label in two.
QString display_text(QByteArray bytes)
{
    while (!bytes.isEmpty() && bytes.back() == '\0')
        bytes.chop(1);
    QString text = QString::fromUtf8(bytes);
    // Control characters become spaces before trimming, so "Gi1/0/1\r\n" comes out as "Gi1/0/1".
    for (QChar& c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    }
    return text.trimmed();
}

// Printable: valid UTF-8 with no control characters (trailing NULs aside).
std::optional<QString> printable(QByteArray bytes)
{
    while (!bytes.isEmpty() && bytes.back() == '\0')
        bytes.chop(1);
    // A value of nothing but NULs is not printable, so the callers fall back to hex or to another
    // field.
    if (bytes.isEmpty())
        return std::nullopt;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            return std::nullopt;
    }
    // A decoder is used so that invalid UTF-8 is refused instead of being silently replaced as
    // fromUtf8 would do.
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

QString hex_text(const QByteArray& bytes)
{
    // Octets 00 1a 2b give "00:1a:2b".
    return QString::fromLatin1(bytes.toHex(':'));
}

std::optional<QHostAddress> address_of_family(int family, const QByteArray& bytes)
{
    if (family == kFamilyIpv4 && bytes.size() == 4) {
        const auto* b = reinterpret_cast<const quint8*>(bytes.constData());
        // Octets are taken in network order, so 10 0 0 1 becomes 10.0.0.1.
        return QHostAddress(quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | quint32(b[3]));
    }
    if (family == kFamilyIpv6 && bytes.size() == 16) {
        Q_IPV6ADDR raw;
        std::copy(bytes.begin(), bytes.end(), raw.c);
        return QHostAddress(raw);
    }
    return std::nullopt;
}

// The address index of the management address tables: subtype, length, the
// octets. Agents that leave the length out (an IMPLIED index) are taken too
// when the octets alone fit the family.
std::optional<QHostAddress> address_index(const quint32* index, size_t count)
{
    // The first arc is the address family and must fit in an octet, and at least one more arc must
    // follow it.
    if (count < 2 || index[0] > 255)
        return std::nullopt;
    auto take = [&](size_t first) -> std::optional<QHostAddress> {
        QByteArray bytes;
        for (size_t i = first; i < count; ++i) {
            if (index[i] > 255)
                return std::nullopt;
            bytes.append(char(index[i]));
        }
        return address_of_family(int(index[0]), bytes);
    };
    // With an explicit length, [1, 4, 10, 0, 0, 1] has length 4 == 6 - 2 and gives 10.0.0.1.
    // Without one, [1, 10, 0, 0, 1] fails this test, and take(1) reads the four octets after the
    // family.
    if (index[1] == count - 2) {
        if (const auto address = take(2))
            return address;
    }
    // Also tried when the length matched but the octets after it did not fit the family.
    return take(1);
}

void add_unique(std::vector<QHostAddress>& list, const QHostAddress& address)
{
    // A linear search keeps the addresses in the order first seen and drops repeats; the lists
    // stay short.
    if (std::find(list.begin(), list.end(), address) == list.end())
        list.push_back(address);
}

// LldpSystemCapabilitiesMap bits.
constexpr int kCapBridge = 2;
constexpr int kCapRouter = 4;

// BITS are numbered from the top bit of the first octet: bit 4 (router) is mask 0x08 of octet 0. A
// bit past the end counts as clear.
bool has_bit(const QByteArray& bits, int bit)
{
    const qsizetype byte = bit / 8;
    return byte < bits.size() && (static_cast<unsigned char>(bits[byte]) & (0x80 >> (bit % 8))) != 0;
}

// Some agents hand the capabilities as the frame's 16-bit field (bit 0 =
// "other") instead of BITS; kept in the BITS form.
QByteArray capabilities(const SnmpVarbind& value)
{
    if (const auto bytes = octets(value))
        return *bytes;
    // Integer bit i becomes BITS bit i, e.g. 0x14 (bits 2 and 4) gives the octets 0x28 0x00.
    if (const auto v = integer(value)) {
        QByteArray bits(2, '\0');
        for (int bit = 0; bit < 16; ++bit) {
            if (*v & (qint64(1) << bit))
                bits[bit / 8] = char(static_cast<unsigned char>(bits[bit / 8]) | (0x80 >> (bit % 8)));
        }
        return bits;
    }
    // Any other type gives an empty array, which the parser treats as no value.
    return {};
}

QString mac_text(const QByteArray& bytes)
{
    // Only a 6-octet value is shown as a MAC; anything else gives empty so the caller falls back.
    return bytes.size() == 6 ? hex_text(bytes) : QString();
}

QString network_address_text(const QByteArray& bytes)
{
    if (bytes.size() < 2)
        return {};
    // The first octet is the address family and the rest the address: a family octet of 1 and four
    // octets give a dotted IPv4 address.
    const auto address = address_of_family(static_cast<unsigned char>(bytes[0]), bytes.mid(1));
    return address ? address->toString() : QString();
}

bool all_digits(const QString& text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
}

// Remote entries are keyed by local port, then by index, with the time mark left out; this order
// becomes the order of tables.remotes.
struct RemoteKey {
    quint32 local_port = 0;
    quint32 index = 0;
    auto operator<=>(const RemoteKey&) const = default;
};

}  // namespace

QList<SnmpOid> lldp_scalar_oids()
{
    // The GET asks for the .0 instance of each scalar: sysName and the local chassis id subtype,
    // chassis id and LLDP system name.
    return {child(kSysName, {0}), child(kLocChassisIdSubtype, {0}), child(kLocChassisId, {0}),
            child(kLocSysName, {0})};
}

QList<SnmpOid> lldp_walk_roots()
{
    // Each remote and interface root is one column, so the other columns of those tables are never
    // fetched. The local port table is walked whole, and the parser passes over its unlisted
    // columns.
    return {
        kLocPortEntry,
        child(kLocManAddrEntry, {kLocManAddrLen}),
        child(kRemEntry, {RemChassisIdSubtype}),
        child(kRemEntry, {RemChassisId}),
        child(kRemEntry, {RemPortIdSubtype}),
        child(kRemEntry, {RemPortId}),
        child(kRemEntry, {RemPortDesc}),
        child(kRemEntry, {RemSysName}),
        child(kRemEntry, {RemSysCapSupported}),
        child(kRemEntry, {RemSysCapEnabled}),
        child(kRemManAddrEntry, {kRemManAddrIfSubtype}),
        child(kIfEntry, {IfDescr}),
        child(kIfEntry, {IfPhysAddress}),
        child(kIfXEntry, {IfName}),
        child(kIfXEntry, {IfAlias}),
    };
}

LldpTables parse_lldp_tables(const QList<SnmpVarbind>& rows)
{
    LldpTables tables;
    QString loc_sys_name;
    std::map<RemoteKey, LldpRemote> remotes;
    // Looking up a remote creates it on first use and stamps its key, so an entry exists as soon
    // as any one of its columns parses.
    auto remote = [&](quint32 port, quint32 index) -> LldpRemote& {
        LldpRemote& r = remotes[{port, index}];
        r.local_port_num = port;
        r.index = index;
        return r;
    };
    // Interface rows are made the same way, keyed by ifIndex.
    auto interface = [&](quint32 if_index) -> InterfaceRow& {
        InterfaceRow& row = tables.interfaces[int(if_index)];
        row.if_index = int(if_index);
        return row;
    };
    // Index parts that must be positive 32-bit signed numbers (ifIndex,
    // lldpLocPortNum, lldpRemIndex).
    auto positive = [](quint32 v) { return v >= 1 && v <= quint32(INT32_MAX); };

    for (const SnmpVarbind& value : rows) {
        const SnmpOid& oid = value.oid;
        // Exceptions such as noSuchObject, and NULL values, are skipped and are not counted as
        // rejected.
        if (value.isException() || value.type == SnmpType::Null)
            continue;
        // taken means the row filled a field, and known means its column is one the parser reads.
        // A row that is known but not taken, such as one with the wrong type or a malformed index,
        // adds to rejected_rows; rows of unknown columns do not.
        bool taken = false;
        bool known = true;
        // A scalar's instance is .0; anything else under it is refused.
        auto scalar = [&](const SnmpOid& base) { return oid_starts_with(oid, base); };
        // sysName.0 passes. sysName.1 or sysName.0.5 falls under the scalar but is refused, and so
        // is counted as rejected.
        auto instance = [&](const SnmpOid& base) { return oid.size() == base.size() + 1 && oid[oid.size() - 1] == 0; };
        if (scalar(kSysName)) {
            if (const auto bytes = octets(value); bytes && instance(kSysName)) {
                tables.system_name = display_text(*bytes);
                taken = true;
            }
        } else if (scalar(kLocSysName)) {
            if (const auto bytes = octets(value); bytes && instance(kLocSysName)) {
                loc_sys_name = display_text(*bytes);
                taken = true;
            }
        } else if (scalar(kLocChassisIdSubtype)) {
            if (const auto v = integer(value); v && instance(kLocChassisIdSubtype)) {
                tables.chassis_id.subtype = int(*v);
                taken = true;
            }
        } else if (scalar(kLocChassisId)) {
            if (const auto bytes = octets(value); bytes && instance(kLocChassisId)) {
                tables.chassis_id.value = *bytes;
                taken = true;
            }
        } else if (oid_starts_with(oid, kLocPortEntry)) {
            const size_t at = kLocPortEntry.size();
            // The index is the column, then lldpLocPortNum, so exactly two arcs must follow the
            // entry.
            if (oid.size() == at + 2 && positive(oid[at + 1])) {
                auto port = [&]() -> LldpLocalPort& {
                    LldpLocalPort& p = tables.local_ports[oid[at + 1]];
                    p.port_num = oid[at + 1];
                    return p;
                };
                switch (oid[at]) {
                case LocPortIdSubtype:
                    if (const auto v = integer(value)) {
                        port().id.subtype = int(*v);
                        taken = true;
                    }
                    break;
                case LocPortId:
                    if (const auto bytes = octets(value)) {
                        port().id.value = *bytes;
                        taken = true;
                    }
                    break;
                case LocPortDesc:
                    if (const auto bytes = octets(value)) {
                        port().description = display_text(*bytes);
                        taken = true;
                    }
                    break;
                default:
                    known = false;
                }
            }
        } else if (oid_starts_with(oid, kLocManAddrEntry)) {
            const size_t at = kLocManAddrEntry.size();
            // The arcs after the column form the address index; the value of the column is not
            // used.
            if (oid.size() > at + 1) {
                if (const auto address = address_index(oid.arcs().data() + at + 1, oid.size() - at - 1)) {
                    add_unique(tables.management_addresses, *address);
                    taken = true;
                }
            }
        } else if (oid_starts_with(oid, kRemEntry)) {
            // Index: lldpRemTimeMark, lldpRemLocalPortNum, lldpRemIndex. The
            // time mark is left out of the key: a walk may give one entry
            // under several time marks, in increasing order, so the last
            // value read is the newest.
            const size_t at = kRemEntry.size();
            // Exactly four arcs: column, time mark, local port and index. The port and the index
            // must be positive, while the time mark may be anything.
            if (oid.size() == at + 4 && positive(oid[at + 2]) && positive(oid[at + 3])) {
                const quint32 port = oid[at + 2];
                const quint32 index = oid[at + 3];
                switch (oid[at]) {
                case RemChassisIdSubtype:
                    if (const auto v = integer(value)) {
                        remote(port, index).chassis_id.subtype = int(*v);
                        taken = true;
                    }
                    break;
                case RemChassisId:
                    if (const auto bytes = octets(value)) {
                        remote(port, index).chassis_id.value = *bytes;
                        taken = true;
                    }
                    break;
                case RemPortIdSubtype:
                    if (const auto v = integer(value)) {
                        remote(port, index).port_id.subtype = int(*v);
                        taken = true;
                    }
                    break;
                case RemPortId:
                    if (const auto bytes = octets(value)) {
                        remote(port, index).port_id.value = *bytes;
                        taken = true;
                    }
                    break;
                case RemPortDesc:
                    if (const auto bytes = octets(value)) {
                        remote(port, index).port_description = display_text(*bytes);
                        taken = true;
                    }
                    break;
                case RemSysName:
                    if (const auto bytes = octets(value)) {
                        remote(port, index).system_name = display_text(*bytes);
                        taken = true;
                    }
                    break;
                case RemSysCapSupported:
                case RemSysCapEnabled: {
                    const QByteArray bits = capabilities(value);
                    if (!bits.isEmpty()) {
                        LldpRemote& r = remote(port, index);
                        (oid[at] == RemSysCapSupported ? r.capabilities_supported : r.capabilities_enabled) = bits;
                        taken = true;
                    }
                    break;
                }
                default:
                    known = false;
                }
            }
        } else if (oid_starts_with(oid, kRemManAddrEntry)) {
            const size_t at = kRemManAddrEntry.size();
            // After the column come the time mark, local port and remote index, then the address
            // index, which needs at least a family and one more arc.
            if (oid.size() > at + 5 && positive(oid[at + 2]) && positive(oid[at + 3])) {
                if (const auto address = address_index(oid.arcs().data() + at + 4, oid.size() - at - 4)) {
                    add_unique(remote(oid[at + 2], oid[at + 3]).management_addresses, *address);
                    taken = true;
                }
            }
        } else if (oid_starts_with(oid, kIfEntry)) {
            const size_t at = kIfEntry.size();
            // An OID that stops at the entry gives column 0, which matches neither column and
            // counts as unknown.
            const quint32 column = oid.size() > at ? oid[at] : 0;
            if (column != IfDescr && column != IfPhysAddress) {
                known = false;
            } else if (oid.size() == at + 2 && positive(oid[at + 1])) {
                if (const auto bytes = octets(value)) {
                    InterfaceRow& row = interface(oid[at + 1]);
                    if (column == IfDescr)
                        row.description = display_text(*bytes);
                    else
                        row.phys_address = *bytes;
                    taken = true;
                }
            }
        } else if (oid_starts_with(oid, kIfXEntry)) {
            const size_t at = kIfXEntry.size();
            const quint32 column = oid.size() > at ? oid[at] : 0;
            if (column != IfName && column != IfAlias) {
                known = false;
            } else if (oid.size() == at + 2 && positive(oid[at + 1])) {
                if (const auto bytes = octets(value)) {
                    InterfaceRow& row = interface(oid[at + 1]);
                    (column == IfName ? row.name : row.alias) = display_text(*bytes);
                    taken = true;
                }
            }
        } else {
            known = false;
        }
        if (known && !taken)
            ++tables.rejected_rows;
    }

    // sysName wins; lldpLocSysName fills in only when sysName is missing or empty.
    if (tables.system_name.isEmpty())
        tables.system_name = loc_sys_name;
    tables.remotes.reserve(remotes.size());
    // The entries leave the map sorted by local port, then by remote index.
    for (auto& [key, r] : remotes)
        tables.remotes.push_back(std::move(r));
    return tables;
}

std::optional<int> lldp_port_if_index(const LldpTables& tables, const LldpId& id, const QString& description)
{
    // Gives the ifIndex of the single matching interface. No match, or two or more, gives nothing,
    // so an ambiguous key passes on to the next one.
    auto unique = [&](auto&& fits) -> std::optional<int> {
        std::optional<int> found;
        for (const auto& [if_index, row] : tables.interfaces) {
            if (fits(row)) {
                if (found)
                    return std::nullopt;
                found = if_index;
            }
        }
        return found;
    };
    // Linux bond members share one MAC, so a MAC only counts when one
    // interface has it.
    if (id.subtype == int(LldpPortIdSubtype::MacAddress) && id.value.size() == 6) {
        if (const auto found = unique([&](const InterfaceRow& row) { return row.phys_address == id.value; }))
            return found;
    }
    using Field = QString InterfaceRow::*;
    const std::array<Field, 3> name_first{&InterfaceRow::name, &InterfaceRow::description, &InterfaceRow::alias};
    const std::array<Field, 3> alias_first{&InterfaceRow::alias, &InterfaceRow::name, &InterfaceRow::description};
    std::vector<std::pair<QString, const std::array<Field, 3>*>> texts;
    // The port id is tried only when printable: against alias first for an interfaceAlias id, else
    // against name, description and alias. The port description comes next, always against name
    // first. An interfaceName id "Gi1/0/24" matches the interface whose ifName is "Gi1/0/24"
    // before any description is looked at.
    if (const auto text = printable(id.value)) {
        texts.emplace_back(text->trimmed(),
                           id.subtype == int(LldpPortIdSubtype::InterfaceAlias) ? &alias_first : &name_first);
    }
    texts.emplace_back(description, &name_first);
    for (const auto& [text, fields] : texts) {
        if (text.isEmpty())
            continue;
        for (const Field field : *fields) {
            if (const auto found = unique([&](const InterfaceRow& row) { return row.*field == text; }))
                return found;
        }
    }
    return std::nullopt;
}

QString lldp_chassis_id_text(const LldpId& id)
{
    if (id.value.isEmpty())
        return {};
    QString text;
    // MAC and network-address subtypes get their own forms. When that gives nothing (a wrong
    // length or an unknown family), or for other subtypes, the value is shown as is if printable,
    // else as colon hex.
    if (id.subtype == int(LldpChassisIdSubtype::MacAddress))
        text = mac_text(id.value);
    else if (id.subtype == int(LldpChassisIdSubtype::NetworkAddress))
        text = network_address_text(id.value);
    if (text.isEmpty())
        text = printable(id.value).value_or(hex_text(id.value));
    return text;
}

QString lldp_port_id_text(const LldpId& id)
{
    if (id.value.isEmpty())
        return {};
    QString text;
    // Same rules as for the chassis id, but with the port id subtypes.
    if (id.subtype == int(LldpPortIdSubtype::MacAddress))
        text = mac_text(id.value);
    else if (id.subtype == int(LldpPortIdSubtype::NetworkAddress))
        text = network_address_text(id.value);
    if (text.isEmpty())
        text = printable(id.value).value_or(hex_text(id.value));
    return text;
}

QString lldp_port_name(const LldpId& id, const QString& description)
{
    const std::optional<QString> text = printable(id.value);
    switch (LldpPortIdSubtype(id.subtype)) {
    case LldpPortIdSubtype::InterfaceName:
    case LldpPortIdSubtype::InterfaceAlias:
        if (text && !text->trimmed().isEmpty())
            return text->trimmed();
        break;
    case LldpPortIdSubtype::Local:
        // Some devices send their ifIndex as a "local" id and the port's
        // name as its description.
        if (text && !text->trimmed().isEmpty() && !(all_digits(text->trimmed()) && !description.isEmpty()))
            return text->trimmed();
        break;
    default:
        break;
    }
    // Other subtypes, and a name or alias id that is not printable, fall back to the description,
    // then to the id's display text.
    if (!description.isEmpty())
        return description;
    return lldp_port_id_text(id);
}

QString lldp_model(const QByteArray& supported, const QByteArray& enabled)
{
    // The enabled capabilities count only when any bit of them is set; otherwise the supported
    // ones are used.
    const bool any_enabled = std::any_of(enabled.begin(), enabled.end(), [](char c) { return c != 0; });
    const QByteArray& bits = any_enabled ? enabled : supported;
    // Router is checked before bridge, so a device with both bits shows as Router.
    if (has_bit(bits, kCapRouter))
        return QStringLiteral("Router");
    if (has_bit(bits, kCapBridge))
        return QStringLiteral("Switch");
    return QStringLiteral("Generic");
}
