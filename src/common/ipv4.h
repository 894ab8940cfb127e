#pragma once

#include <QString>
#include <optional>

// Resolves a host name or address text to one IPv4 address in dotted form,
// the way gethostbyname does (numeric forms such as "127.1" included).
// Empty when the name has no IPv4 address. Blocks while the resolver works.
std::optional<QString> resolve_ipv4(const QString& host);
