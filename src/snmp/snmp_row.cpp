/*
 * Converts numeric OIDs, held as plain vectors of sub-identifiers, between dotted text and that
 * vector form, and tests whether one OID lies under another.
 */
#include "snmp/snmp_row.h"

#include <QStringList>
#include <algorithm>

std::optional<SnmpOid> parse_oid(std::string_view text)
{
    if (!text.empty() && text.front() == '.')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    SnmpOid oid;
    quint64 part = 0;
    bool digits = false;
    // A single pass where each dot closes the current sub-identifier, so "1..3", "1.3." and any
    // sign fail; the size check before each push caps the result at 128 parts.
    for (const char c : text) {
        if (c == '.') {
            if (!digits || oid.size() == 128)
                return std::nullopt;
            oid.push_back(quint32(part));
            part = 0;
            digits = false;
        } else if (c >= '0' && c <= '9') {
            part = part * 10 + quint64(c - '0');
            // Checked after every digit, so part never goes past 4294967295 times ten and cannot
            // wrap in 64 bits.
            if (part > 0xffffffffu)
                return std::nullopt;
            digits = true;
        } else {
            return std::nullopt;
        }
    }
    if (!digits || oid.size() == 128)
        return std::nullopt;
    oid.push_back(quint32(part));
    return oid;
}

QString oid_text(const SnmpOid& oid)
{
    QStringList parts;
    parts.reserve(qsizetype(oid.size()));
    for (const quint32 part : oid)
        parts.append(QString::number(part));
    return parts.join(QLatin1Char('.'));
}

bool oid_starts_with(const SnmpOid& oid, const SnmpOid& prefix)
{
    // An empty prefix matches every OID.
    return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}
