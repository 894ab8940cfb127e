/*
 * Matches credential rules from a vault's JSON document against a host. The target is resolved to
 * IPv4, each rule's "ip" is parsed as an address or network the way Python's ipaddress takes it,
 * and the rules whose protocol and network fit are returned in rule order. Parsing runs from
 * parse_octet through parse_address and parse_prefix into an Ipv4Network whose address already has
 * its host bits cleared. rules_of reads a malformed document as no rules, while rules_to_change
 * throws VaultFormatError for one. The SSH helpers reduce a match to a (user, password) pair.
 */
#include "keychain/credential_rules.h"

#include "common/ipv4.h"
#include "keychain/keychain.h"

#include <QStringList>

namespace {

// One decimal octet as Python's ipaddress accepts it: 1 to 3 ASCII digits, no
// leading zero, at most 255.
std::optional<std::uint32_t> parse_octet(QStringView s)
{
    // More than three characters fails at once, so v stays below 1000 and cannot overflow; "010"
    // is turned away below, while "0" passes.
    if (s.isEmpty() || s.size() > 3)
        return std::nullopt;
    std::uint32_t v = 0;
    for (QChar c : s) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c.unicode() - u'0');
    }
    if (s.size() > 1 && s.front() == u'0')
        return std::nullopt;
    if (v > 255)
        return std::nullopt;
    return v;
}

std::optional<std::uint32_t> parse_address(QStringView s)
{
    // Exactly four parts are needed: "1.2.3" and "1.2.3.4.5" fail, and an empty part fails in
    // parse_octet.
    const QList<QStringView> parts = s.split(u'.');
    if (parts.size() != 4)
        return std::nullopt;
    std::uint32_t ip = 0;
    for (QStringView part : parts) {
        const auto octet = parse_octet(part);
        if (!octet)
            return std::nullopt;
        ip = (ip << 8) | *octet;
    }
    return ip;
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined; mask_of(24) is
// 0xFFFFFF00.
std::uint32_t mask_of(int prefix) { return prefix == 0 ? 0u : ~0u << (32 - prefix); }

// Prefix length of a contiguous netmask (255.255.0.0) or host mask (0.0.255.255).
std::optional<int> prefix_of_mask(std::uint32_t mask)
{
    // A netmask first, as Python tries it: 255.255.255.255 is /32, not a host mask.
    for (int prefix = 0; prefix <= 32; ++prefix) {
        if (mask == mask_of(prefix))
            return prefix;
    }
    for (int prefix = 0; prefix <= 32; ++prefix) {
        if (mask == ~mask_of(prefix))
            return prefix;
    }
    return std::nullopt;
}

std::optional<int> parse_prefix(QStringView s)
{
    if (s.isEmpty())
        return std::nullopt;
    bool digits = true;
    for (QChar c : s)
        digits = digits && c >= u'0' && c <= u'9';
    if (digits) {
        // Leading zeros are allowed here ("/024"), as in Python.
        int v = 0;
        for (QChar c : s) {
            v = v * 10 + (c.unicode() - u'0');
            // Checked after each digit, so a long run of digits cannot overflow v; "/33" or "/100"
            // fails.
            if (v > 32)
                return std::nullopt;
        }
        return v;
    }
    const auto mask = parse_address(s);
    if (!mask)
        return std::nullopt;
    return prefix_of_mask(*mask);
}

QString python_text(const Json& v)
{
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    if (v.is_null())
        return QStringLiteral("None");
    if (v.is_boolean())
        return v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    // Numbers, arrays and objects fall back to their compact JSON text.
    return QString::fromStdString(v.dump());
}

bool rule_matches(const Json& rule, std::uint32_t ip, const QString& wanted)
{
    if (!rule.is_object())
        return false;
    // Blanks around the protocol are not trimmed: " SSH" is not SSH.
    if (rule_text(rule, "protocol").toUpper() != wanted)
        return false;
    // The address is trimmed, unlike the protocol; a lone address gets "/32" so that it matches
    // only itself.
    QString net = rule_text(rule, "ip").trimmed();
    if (net.isEmpty())
        return false;
    if (!net.contains(u'/'))
        net += QStringLiteral("/32");
    const auto network = parse_ipv4_network(net);
    return network && network->contains(ip);
}

}  // namespace

bool Ipv4Network::contains(std::uint32_t ip) const { return (ip & mask_of(prefix)) == address; }

std::optional<Ipv4Network> parse_ipv4_network(const QString& text)
{
    const QList<QStringView> parts = QStringView(text).split(u'/');
    if (parts.size() > 2)
        return std::nullopt;
    const auto address = parse_address(parts[0]);
    if (!address)
        return std::nullopt;
    int prefix = 32;
    if (parts.size() == 2) {
        const auto p = parse_prefix(parts[1]);
        if (!p)
            return std::nullopt;
        prefix = *p;
    }
    return Ipv4Network{*address & mask_of(prefix), prefix};
}

QString rule_text(const Json& rule, const char* key, const QString& fallback)
{
    if (!rule.is_object())
        return fallback;
    const auto it = rule.find(key);
    // A key that is present is converted with python_text whatever its type; only a missing key
    // gives fallback.
    return it == rule.end() ? fallback : python_text(*it);
}

Json rules_of(const Json& document)
{
    // A damaged document reads as no rules rather than as an error.
    if (!document.is_object())
        return Json::array();
    const auto it = document.find("credentials");
    if (it == document.end() || !it->is_array())
        return Json::array();
    return *it;
}

VaultFormatError::VaultFormatError()
    : std::runtime_error("Содержимое хранилища паролей не в ожидаемом формате (нужен объект со списком "
                         "«credentials»). Хранилище оставлено без изменений.")
{
}

Json rules_to_change(const Json& document)
{
    if (!document.is_object())
        throw VaultFormatError();
    const auto it = document.find("credentials");
    // A missing list means an empty start, but a "credentials" of another kind throws, so that
    // nothing is written over it.
    if (it == document.end())
        return Json::array();
    if (!it->is_array())
        throw VaultFormatError();
    return *it;
}

QList<int> matching_rule_indices(const QString& ipv4, const QString& protocol, const Json& rules)
{
    QList<int> found;
    // Only dotted-quad text is taken here, not host names; anything else yields no indices.
    const auto ip = parse_address(ipv4);
    if (!ip || !rules.is_array())
        return found;
    // Upper-cased once here, and rule_matches upper-cases each rule's protocol, so "ssh" matches
    // "SSH".
    const QString wanted = protocol.toUpper();
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rule_matches(rules[i], *ip, wanted))
            found.append(static_cast<int>(i));
    }
    return found;
}

QList<Json> find_matching_rules(const QString& target, const QString& protocol, const Json& rules)
{
    QList<Json> found;
    // An unresolvable target leaves the list empty; otherwise the indices map back into rules in
    // order.
    if (const auto resolved = resolve_ipv4(target)) {
        for (int i : matching_rule_indices(*resolved, protocol, rules))
            found.append(rules[static_cast<std::size_t>(i)]);
    }
    return found;
}

std::optional<Json> find_first_matching_rule(const QString& target, const QString& protocol, const Json& rules)
{
    const QList<Json> found = find_matching_rules(target, protocol, rules);
    if (found.isEmpty())
        return std::nullopt;
    return found.first();
}

std::optional<std::pair<QString, QString>> resolve_ssh_cred_silently(const Keychain* keychain, const QString& ip_str)
{
    // A null or locked keychain yields nothing without the vault being read.
    if (!keychain || !keychain->is_unlocked())
        return std::nullopt;
    return ssh_cred_from_rules(rules_of(keychain->load_data()), ip_str);
}

std::optional<std::pair<QString, QString>> ssh_cred_from_rules(const Json& rules, const QString& ip_str)
{
    const auto rule = find_first_matching_rule(ip_str, QStringLiteral("SSH"), rules);
    if (!rule)
        return std::nullopt;
    // A missing user or password comes back as an empty string through rule_text's default
    // fallback.
    return std::make_pair(rule_text(*rule, "user"), rule_text(*rule, "password"));
}
