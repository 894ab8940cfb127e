#pragma once

#include "remote/connection_request.h"

#include <QString>
#include <memory>
#include <optional>

class Keychain;
class QWidget;

// The first half of a connection to `ip` over `proto`: the keychain of the
// current profile made and unlocked on demand, the connection dialog, the
// checks of the answer and the saving of a manual entry as a rule. Empty
// when the user stopped or a check failed (the warning was shown); what to
// launch otherwise. A vault that cannot be read or written throws.
std::optional<ConnectionRequest> request_connection(QWidget* window, const QString& current_profile_dir,
                                                    std::unique_ptr<Keychain>& keychain, const QString& ip,
                                                    const QString& proto);

// Appends the rule for a manually entered password to the unlocked vault.
// The target is stored as its IPv4 address with "/32" when it resolves (a
// host name too, so that rule matching can use the rule), else as it is
// with "/32". A vault not in the expected form throws VaultFormatError and
// is left as it was.
void save_connection_rule(Keychain& keychain, const QString& ip, const QString& proto, const QString& user,
                          const QString& password);
