#pragma once

#include <QString>
#include <optional>

// Resolves a host name or address text to its first IPv4 address in dotted
// form (numeric forms such as "127.1" included; internationalised names such
// as "сервер.рф" are looked up in their ASCII form). Empty when the name has
// no IPv4 address. Blocks while the resolver works; safe on any thread.
std::optional<QString> resolve_ipv4(const QString& host);
