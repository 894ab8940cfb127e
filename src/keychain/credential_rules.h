#pragma once

#include "common/json_text.h"

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

class Keychain;

// An IPv4 network: `address` with the host bits already cleared.
struct Ipv4Network {
    std::uint32_t address = 0;
    int prefix = 32;

    bool contains(std::uint32_t ip) const;
};

// Parses "a.b.c.d", "a.b.c.d/len" or "a.b.c.d/netmask" (a dotted netmask or
// host mask) non-strictly: host bits are dropped. Octets are decimal without
// leading zeros, as Python's ipaddress takes them. Anything else (host names,
// IPv6, an octet above 255, a prefix above 32) gives nothing.
std::optional<Ipv4Network> parse_ipv4_network(const QString& text);

// A value of a rule "turned into text": strings as they are, anything else
// the way Python's str() writes it; a missing key gives `fallback`.
QString rule_text(const Json& rule, const char* key, const QString& fallback = QString());

// The rules of a credentials document ("credentials", empty when missing).
Json rules_of(const Json& document);

// A vault whose content is not an object with a "credentials" list: rules
// written into it would drop whatever it holds, so nothing is written.
class VaultFormatError : public std::runtime_error {
public:
    VaultFormatError();
};

// The rules of `document` for a change that writes the vault anew: empty when
// "credentials" is missing; a document that is not an object, or a
// "credentials" that is not a list, throws VaultFormatError.
Json rules_to_change(const Json& document);

// Indices into `rules` of the rules whose protocol (case ignored) and address
// or network fit an already resolved IPv4 address, in rule order.
QList<int> matching_rule_indices(const QString& ipv4, const QString& protocol, const Json& rules);

// Rule matching: resolves `target` to IPv4 (blocking), then keeps
// the rules whose protocol (case ignored) and address or network fit, in rule
// order. An unresolvable target or an unparsable rule just does not match.
QList<Json> find_matching_rules(const QString& target, const QString& protocol, const Json& rules);
// The first match only, or nothing.
std::optional<Json> find_first_matching_rule(const QString& target, const QString& protocol, const Json& rules);

// (user, password) of the first SSH rule matching `ip_str`; nothing when the
// keychain is absent or locked, the target does not resolve or no rule
// matches. Never prompts, never shows a message. A damaged vault file throws
// (from `Keychain::load_data`).
std::optional<std::pair<QString, QString>> resolve_ssh_cred_silently(const Keychain* keychain, const QString& ip_str);
// The same from rules read already (`rules_of` the vault's document), for
// callers that look up many nodes at once.
std::optional<std::pair<QString, QString>> ssh_cred_from_rules(const Json& rules, const QString& ip_str);
