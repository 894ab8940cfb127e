#include "keychain/keychain.h"

Keychain::Keychain(const QString& dir) : profile_dir(dir) {}
