/*
 * Implements the numeric OID class, readable names for SNMP types, value access for varbinds, and
 * the two credential constructors. OIDs parse strictly from dotted text, print back to it, and
 * support subtree tests and index extraction for table walks. Varbinds read their integer,
 * counter, byte or OID field according to their type tag.
 */
#include "snmp/snmp_types.h"

#include "keychain/secret_bytes.h"

#include <QStringList>

#include <stdexcept>

std::optional<SnmpOid> SnmpOid::parse(QStringView text)
{
    if (text.startsWith(u'.'))
        text = text.mid(1);
    if (text.isEmpty())
        return std::nullopt;
    std::vector<std::uint32_t> arcs;
    for (QStringView part : text.split(u'.')) {
        // More than ten digits is rejected before summing, leading zeros included, so
        // "00000000001" fails; ten digits can still exceed 4294967295 and are caught below. A
        // doubled or trailing dot yields an empty part here.
        if (part.isEmpty() || part.size() > 10)
            return std::nullopt;
        std::uint64_t v = 0;
        for (QChar c : part) {
            if (c < u'0' || c > u'9')
                return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c.unicode() - u'0');
        }
        if (v > 0xffffffffu)
            return std::nullopt;
        arcs.push_back(static_cast<std::uint32_t>(v));
    }
    // BER cannot carry fewer than two arcs, nor more than 128 (the limit of
    // every agent and of net-snmp).
    if (arcs.size() < 2 || arcs.size() > 128)
        return std::nullopt;
    return SnmpOid(std::move(arcs));
}

SnmpOid SnmpOid::of(const char* text)
{
    // Latin-1 is enough for digits and dots; any other character makes parse fail, and the throw
    // follows.
    auto oid = parse(QString::fromLatin1(text));
    if (!oid)
        throw std::invalid_argument(std::string("malformed OID: ") + text);
    return *oid;
}

QString SnmpOid::toString() const
{
    QString out;
    // Four characters per arc is only a starting reserve; the string grows as needed.
    out.reserve(static_cast<qsizetype>(arcs_.size()) * 4);
    for (std::size_t i = 0; i < arcs_.size(); ++i) {
        if (i)
            out += u'.';
        out += QString::number(arcs_[i]);
    }
    return out;
}

bool SnmpOid::isBelow(const SnmpOid& root) const
{
    return arcs_.size() > root.arcs_.size() && std::equal(root.arcs_.begin(), root.arcs_.end(), arcs_.begin());
}

SnmpOid SnmpOid::suffix(std::size_t root_size) const
{
    // Only the count is used, not the arcs themselves: suffix(3) of 1.3.6.5.7 is 5.7, and a count
    // at or past the size gives an empty OID.
    if (root_size >= arcs_.size())
        return {};
    return SnmpOid(std::vector<std::uint32_t>(arcs_.begin() + static_cast<std::ptrdiff_t>(root_size), arcs_.end()));
}

SnmpOid SnmpOid::child(std::uint32_t arc) const
{
    SnmpOid out = *this;
    out.arcs_.push_back(arc);
    return out;
}

SnmpOid SnmpOid::operator+(const SnmpOid& more) const
{
    SnmpOid out = *this;
    out.arcs_.insert(out.arcs_.end(), more.arcs_.begin(), more.arcs_.end());
    return out;
}

QString snmp_type_name(SnmpType type)
{
    switch (type) {
    case SnmpType::Integer: return QStringLiteral("INTEGER");
    case SnmpType::OctetString: return QStringLiteral("OCTET STRING");
    case SnmpType::Null: return QStringLiteral("NULL");
    case SnmpType::ObjectId: return QStringLiteral("OBJECT IDENTIFIER");
    case SnmpType::IpAddress: return QStringLiteral("IpAddress");
    case SnmpType::Counter32: return QStringLiteral("Counter32");
    case SnmpType::Gauge32: return QStringLiteral("Gauge32");
    case SnmpType::TimeTicks: return QStringLiteral("TimeTicks");
    case SnmpType::Opaque: return QStringLiteral("Opaque");
    case SnmpType::Counter64: return QStringLiteral("Counter64");
    case SnmpType::NoSuchObject: return QStringLiteral("noSuchObject");
    case SnmpType::NoSuchInstance: return QStringLiteral("noSuchInstance");
    case SnmpType::EndOfMibView: return QStringLiteral("endOfMibView");
    case SnmpType::Any: return QStringLiteral("any");
    }
    // Reached for byte values outside the enum; 71, for example, prints as 0x47.
    return QStringLiteral("0x%1").arg(static_cast<int>(type), 2, 16, QLatin1Char('0'));
}

std::optional<std::uint64_t> SnmpVarbind::unsignedValue() const
{
    switch (type) {
    case SnmpType::Counter64:
        return counter64;
    // An INTEGER counts only when it is not negative: -1 gives nothing and 5 gives 5.
    case SnmpType::Integer:
        if (integer < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(integer);
    case SnmpType::Counter32:
    case SnmpType::Gauge32:
    case SnmpType::TimeTicks:
        // The 32-bit types are kept in integer and returned from it unchanged.
        return static_cast<std::uint64_t>(integer);
    default:
        return std::nullopt;
    }
}

QString SnmpVarbind::text() const
{
    switch (type) {
    case SnmpType::OctetString:
    case SnmpType::Opaque:
        return QString::fromUtf8(bytes);
    case SnmpType::IpAddress:
        if (bytes.size() == 4)
            return QStringLiteral("%1.%2.%3.%4")
                .arg(static_cast<unsigned char>(bytes[0]))
                .arg(static_cast<unsigned char>(bytes[1]))
                .arg(static_cast<unsigned char>(bytes[2]))
                .arg(static_cast<unsigned char>(bytes[3]));
        return QString::fromLatin1(bytes.toHex(':'));
    case SnmpType::ObjectId:
        return oid_value.toString();
    case SnmpType::Counter64:
        return QString::number(counter64);
    case SnmpType::Integer:
    case SnmpType::Counter32:
    case SnmpType::Gauge32:
    case SnmpType::TimeTicks:
        return QString::number(integer);
    default:
        // Null and the three exceptions print as their type name, for example noSuchObject.
        return snmp_type_name(type);
    }
}

namespace {

std::shared_ptr<const SecretBytes> secret_of(const QByteArray& bytes)
{
    // The secret is built from the array's data and size and held behind a shared pointer to
    // const, so copies of a credential share one secret.
    return std::make_shared<const SecretBytes>(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

SnmpCredential SnmpCredential::v2c(const QByteArray& community)
{
    SnmpCredential c;
    c.version = SnmpVersion::V2c;
    c.secret = secret_of(community);
    return c;
}

SnmpCredential SnmpCredential::v3(const QByteArray& user, const QByteArray& passphrase, SnmpAuthProtocol auth,
                                  SnmpPrivProtocol priv)
{
    SnmpCredential c;
    c.version = SnmpVersion::V3;
    c.user = user;
    c.secret = secret_of(passphrase);
    c.auth = auth;
    c.priv = priv;
    return c;
}
