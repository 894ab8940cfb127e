#pragma once

#include "app/snmp_settings.h"
#include "common/json_text.h"
#include "snmp/snmp_types.h"

#include <QString>

#include <optional>

class Keychain;

// The first rule with the protocol "SNMP" that matches the node (the
// keychain's rule matching: address or network, first match wins) and fits
// the version of the settings: for v2c a rule with an empty user (its
// password is the community), for v3 a rule with a user (the USM user; its
// password is the passphrase of both authentication and privacy). A rule of
// the other kind is passed over, so a v3 passphrase is never sent as a v2c
// community. `node_address` is the node's address field: a host name is
// resolved here (blocking, as all rule matching does), the target always
// holds the IPv4 address. Nothing when there is no such rule: such a node is
// never queried.
std::optional<SnmpTarget> snmp_target_from_rules(const Json& rules, const QString& node_address,
                                                 const SnmpSettings& settings);
// The same from the open vault: nothing when the keychain is absent or locked.
// A damaged vault file throws (from `Keychain::load_data`).
std::optional<SnmpTarget> snmp_target_for(const Keychain* keychain, const QString& node_address,
                                          const SnmpSettings& settings);
