/*
 * Turns text in the form `snmpwalk -On` prints into a list of SnmpVarbind rows for tests.
 * walk_rows splits the text into lines and cuts each line at " = " into an OID and a "TYPE: value"
 * part. It parses the OID with walk_oid and fills the row field that matches the type. A malformed
 * line stops the test process with qFatal instead of being skipped, so a typo in a fixture cannot
 * silently drop a row.
 */
#pragma once

// Agent answers written as `snmpwalk -On` prints them, one varbind a line:
//   .1.3.6.1.2.1.1.5.0 = STRING: "sw1"
//   .1.3.6.1.2.1.2.2.1.6.2 = Hex-STRING: 52 54 00 12 34 56
// Types: INTEGER, STRING, Hex-STRING, OID, IpAddress, Counter32, Gauge32,
// Timeticks, Counter64, and "No Such Object available..." for an exception.

#include "snmp/snmp_types.h"

#include <QByteArray>
#include <QList>
#include <QTest>

using SnmpRows = QList<SnmpVarbind>;

// Any dotted numbers, also the one-arc OIDs a broken agent may send.
inline std::optional<SnmpOid> walk_oid(QByteArray text)
{
    // The leading dot is dropped so ".1.3.6" and "1.3.6" give the same arcs.
    if (text.startsWith('.'))
        text = text.mid(1);
    std::vector<std::uint32_t> arcs;
    for (const QByteArray& part : text.split('.')) {
        bool ok = false;
        // An empty arc, as in "1..3" or a trailing dot, fails toUInt, so the whole OID is rejected
        // rather than getting a zero arc.
        arcs.push_back(part.toUInt(&ok));
        if (!ok)
            return std::nullopt;
    }
    return SnmpOid(std::move(arcs));
}

inline SnmpRows walk_rows(const char* text)
{
    SnmpRows rows;
    for (QByteArray line : QByteArray(text).split('\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const qsizetype eq = line.indexOf(" = ");
        if (eq < 0)
            qFatal("walk line without ' = ': %s", line.constData());
        const auto oid = walk_oid(line.left(eq));
        if (!oid)
            qFatal("bad OID in walk line: %s", line.constData());
        const QByteArray rest = line.mid(eq + 3);
        // Exception lines such as "No Such Object available..." have no ": ", so the whole rest
        // becomes the type and the value stays empty.
        const qsizetype colon = rest.indexOf(": ");
        const QByteArray type = colon < 0 ? rest : rest.left(colon);
        const QByteArray value = colon < 0 ? QByteArray() : rest.mid(colon + 2);
        SnmpVarbind row;
        row.oid = *oid;
        if (type == "INTEGER") {
            row.type = SnmpType::Integer;
            row.integer = value.toLongLong();
        } else if (type == "STRING") {
            QByteArray s = value;
            // A value that is a lone quote mark both starts and ends with '"'; the size check
            // leaves it as it is instead of cutting it down to nothing.
            if (s.startsWith('"') && s.endsWith('"') && s.size() >= 2)
                s = s.mid(1, s.size() - 2);
            // Escaped quotes become plain quotes, so "a\"b" stores a"b; other backslashes stay as
            // written.
            s.replace("\\\"", "\"");
            row.type = SnmpType::OctetString;
            row.bytes = s;
        } else if (type == "Hex-STRING") {
            row.type = SnmpType::OctetString;
            // Spaces are removed before decoding, so "52 54 00" gives the three bytes 0x52 0x54
            // 0x00.
            row.bytes = QByteArray::fromHex(QByteArray(value).replace(' ', ""));
        } else if (type == "OID") {
            row.type = SnmpType::ObjectId;
            row.oid_value = *walk_oid(value);
        } else if (type == "IpAddress") {
            row.type = SnmpType::IpAddress;
            for (const QByteArray& part : value.split('.'))
                row.bytes.append(char(part.toUInt()));
        } else if (type == "Counter64") {
            row.type = SnmpType::Counter64;
            row.counter64 = value.toULongLong();
        } else if (type == "Counter32" || type == "Gauge32" || type == "Timeticks") {
            row.type = type == "Counter32" ? SnmpType::Counter32
                       : type == "Gauge32" ? SnmpType::Gauge32
                                           : SnmpType::TimeTicks;
            // The three unsigned 32-bit types share the integer field. Reading through toULongLong
            // keeps values above 2^31, such as Counter32 4000000000, positive.
            row.integer = qint64(value.toULongLong());
        } else if (type.startsWith("No Such") || type.startsWith("No more")) {
            row.type = SnmpType::NoSuchObject;
        } else {
            qFatal("unknown type in walk line: %s", line.constData());
        }
        rows.append(std::move(row));
    }
    return rows;
}
