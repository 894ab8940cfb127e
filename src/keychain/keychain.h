#pragma once

#include <QString>

// Encrypted credential vault of one profile (file `.key`).
class Keychain {
public:
    explicit Keychain(const QString& profile_dir);
    QString profile_dir;
};
