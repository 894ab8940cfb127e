#include "common/ipv4.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

std::optional<QString> resolve_ipv4(const QString& host)
{
    const QByteArray name = host.toUtf8();
    if (name.isEmpty() || name.contains('\0'))
        return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.constData(), nullptr, &hints, &res) != 0 || !res)
        return std::nullopt;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    const bool ok = inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr;
    freeaddrinfo(res);
    if (!ok)
        return std::nullopt;
    return QString::fromLatin1(buf);
}
