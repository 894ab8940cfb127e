#pragma once

#include <QString>

class Keychain;
class QWidget;

// The main window's "Экспорт..." button: asks for the options, the archive
// password when the vaults are re-keyed and the archive's path, then writes
// the current profile, all profiles, or all profiles and DATA_DIR into one
// ZIP through a private staging copy. The live profiles and vaults are never
// changed. `open_keychain` is the main window's keychain (may be null); when
// it is unlocked, the current profile's vault is re-keyed without asking.
// Failures are shown ("Ошибка экспорта"), never thrown.
void export_data(QWidget* window, const QString& current_profile_dir, const Keychain* open_keychain);
