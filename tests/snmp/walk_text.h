#pragma once

// Agent answers written as `snmpwalk -On` prints them, one varbind a line:
//   .1.3.6.1.2.1.1.5.0 = STRING: "sw1"
//   .1.3.6.1.2.1.2.2.1.6.2 = Hex-STRING: 52 54 00 12 34 56
// Types: INTEGER, STRING, Hex-STRING, OID, IpAddress, Counter32, Gauge32,
// Timeticks, Counter64, and "No Such Object available..." for an exception.

#include "snmp/snmp_row.h"

#include <QByteArray>
#include <QList>
#include <QTest>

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
        const QByteArray oid_text = line.left(eq);
        const auto oid = parse_oid(std::string_view(oid_text.constData(), size_t(oid_text.size())));
        if (!oid)
            qFatal("bad OID in walk line: %s", line.constData());
        const QByteArray rest = line.mid(eq + 3);
        const qsizetype colon = rest.indexOf(": ");
        const QByteArray type = colon < 0 ? rest : rest.left(colon);
        const QByteArray value = colon < 0 ? QByteArray() : rest.mid(colon + 2);
        SnmpRow row{*oid, {}};
        if (type == "INTEGER") {
            row.value = value.toLongLong();
        } else if (type == "STRING") {
            QByteArray s = value;
            if (s.startsWith('"') && s.endsWith('"') && s.size() >= 2)
                s = s.mid(1, s.size() - 2);
            s.replace("\\\"", "\"");
            row.value = s;
        } else if (type == "Hex-STRING") {
            row.value = QByteArray::fromHex(QByteArray(value).replace(' ', ""));
        } else if (type == "OID") {
            row.value = *parse_oid(std::string_view(value.constData(), size_t(value.size())));
        } else if (type == "IpAddress") {
            quint32 a = 0;
            for (const QByteArray& part : value.split('.'))
                a = (a << 8) | part.toUInt();
            row.value = SnmpIpAddress{a};
        } else if (type == "Counter32" || type == "Gauge32" || type == "Counter64" || type == "Timeticks") {
            row.value = SnmpUnsigned{value.toULongLong()};
        } else if (type.startsWith("No Such") || type.startsWith("No more")) {
            row.value = std::monostate{};
        } else {
            qFatal("unknown type in walk line: %s", line.constData());
        }
        rows.push_back(std::move(row));
    }
    return rows;
}
