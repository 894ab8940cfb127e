#pragma once

#include "common/json_text.h"
#include "keychain/secret_bytes.h"

#include <QByteArray>
#include <QString>
#include <memory>

class Fernet;

// Encrypted credential vault of one profile (file `.key`): 16 bytes of salt,
// then a standard Fernet token whose key is PBKDF2-HMAC-SHA256 (480000
// iterations) of the master password. Locked until `unlock` or
// `create_vault`; there is no lock operation. GUI thread only.
class Keychain {
public:
    static constexpr int kSaltSize = 16;
    static constexpr int kIterations = 480000;

    explicit Keychain(const QString& profile_dir);
    ~Keychain();
    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;

    bool is_initialized() const;
    bool is_unlocked() const;

    // The Fernet key text (44 bytes of URL-safe Base64) for the password and salt.
    SecretBytes _derive_key(const QString& password, const QByteArray& salt) const;

    // New salt and key; writes a vault holding "{}" and leaves it unlocked.
    // Throws when the file cannot be written.
    void create_vault(const QString& password);
    // Never throws: false on a wrong password or any damage to the file; the
    // key held before (if any) is then kept.
    bool unlock(const QString& password) noexcept;
    // Re-encrypts the stored document under a new salt and key. Never throws.
    // When the write fails the old file stays whole and so does the old key.
    bool change_password(const QString& new_password) noexcept;

    // Locked: the empty object, the file untouched. Throws on a missing or
    // damaged file or text that is not JSON.
    Json load_data() const;
    // Locked: does nothing. Keeps the file's salt; throws on failure.
    void save_data(const Json& data);

    QString key_file;
    std::unique_ptr<Fernet> fernet;  // empty while locked

private:
    void write_vault(const QByteArray& salt, const Fernet& cipher, const Json& data) const;
};
