#pragma once

#include <QString>
#include <memory>

class Keychain;
class QWidget;

// The main window's "Пароли" button: makes `keychain` for the
// current profile if there is none, then creates the vault (with its
// warning) or unlocks it (one attempt) or, when it is already unlocked,
// opens the password manager at once. `window` parents every box.
void manage_passwords(QWidget* window, const QString& current_profile_dir, std::unique_ptr<Keychain>& keychain);

// The first half of a connection: makes `keychain`
// for the current profile if there is none and, when a vault file exists and
// is locked, asks for the master password at most twice. False only when
// there is no current profile (after the warning "Профиль не выбран!"): the
// connection must stop. True otherwise, unlocked or not: a vault left locked
// just offers no saved credentials.
bool unlock_keychain_on_demand(QWidget* window, const QString& current_profile_dir,
                               std::unique_ptr<Keychain>& keychain);
