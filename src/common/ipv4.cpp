#include "common/ipv4.h"

#include <QHostAddress>
#include <QHostInfo>

std::optional<QString> resolve_ipv4(const QString& host)
{
    if (host.isEmpty() || host.contains(QChar(u'\0')))
        return std::nullopt;
    // An address needs no resolver: QHostInfo would ask DNS for its name
    // (a reverse lookup that can take seconds) before handing it back.
    QHostAddress literal;
    if (literal.setAddress(host)) {
        if (literal.protocol() == QAbstractSocket::IPv4Protocol)
            return literal.toString();
        return std::nullopt;
    }
    // QHostInfo turns an internationalised name into its ASCII form (IDNA)
    // before asking the system resolver, on every system the program runs on.
    const QHostInfo info = QHostInfo::fromName(host);
    if (info.error() != QHostInfo::NoError)
        return std::nullopt;
    for (const QHostAddress& address : info.addresses()) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            return address.toString();
    }
    return std::nullopt;
}
