/*
 * Builds the SNMP target for a node from the keychain's rules. The node address is resolved to
 * IPv4, the SNMP rules matching it are tried in turn, and the first whose kind fits the settings'
 * version becomes a v2c or v3 credential with the settings' time-out and retries.
 */
#include "snmp/snmp_credentials.h"

#include "common/ipv4.h"
#include "keychain/credential_rules.h"
#include "keychain/keychain.h"

std::optional<SnmpTarget> snmp_target_from_rules(const Json& rules, const QString& node_address,
                                                 const SnmpSettings& settings)
{
    const auto ip = resolve_ipv4(node_address.trimmed());
    if (!ip)
        return std::nullopt;
    const bool v3 = settings.version == QLatin1String("v3");
    // Rules are tried in the order matching_rule_indices returns; the loop returns at the first
    // that fits, so later matches are never looked at.
    for (int i : matching_rule_indices(*ip, QStringLiteral("SNMP"), rules)) {
        const Json& rule = rules[static_cast<std::size_t>(i)];
        const QString user = rule_text(rule, "user");
        const QByteArray password = rule_text(rule, "password").toUtf8();
        // True for a v3 rule (user set) under v2c settings and for a v2c rule (no user) under v3
        // settings. Example: settings v3 and an empty user give true == true, so the rule is
        // passed over.
        if (user.isEmpty() == v3)
            continue;
        SnmpTarget target;
        target.address = *ip;
        // Settings hold seconds, the target milliseconds: 3 becomes 3000.
        target.timeout_ms = settings.timeout_s * 1000;
        target.retries = settings.retries;
        // Any auth text other than "SHA-256" gives SHA-1, and privacy is always AES-128; for v2c
        // the rule's password, as UTF-8 bytes, is the community.
        target.credential =
            v3 ? SnmpCredential::v3(user.toUtf8(), password,
                                    settings.auth == QLatin1String("SHA-256") ? SnmpAuthProtocol::Sha256
                                                                              : SnmpAuthProtocol::Sha1,
                                    SnmpPrivProtocol::Aes128)
               : SnmpCredential::v2c(password);
        return target;
    }
    return std::nullopt;
}

std::optional<SnmpTarget> snmp_target_for(const Keychain* keychain, const QString& node_address,
                                          const SnmpSettings& settings)
{
    // An absent or locked keychain gives nothing before load_data is ever called.
    if (!keychain || !keychain->is_unlocked())
        return std::nullopt;
    return snmp_target_from_rules(rules_of(keychain->load_data()), node_address, settings);
}
