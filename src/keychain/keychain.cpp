/*
 * Keeps one profile's vault file in step with an in-memory Fernet cipher. A password and salt go
 * through _derive_key to a key text, which builds a cipher, and write_vault stores the salt
 * followed by the token. unlock, load_data and save_data read the salt and token back out of the
 * same file. `fernet` is replaced only after the step that proves the new cipher, a finished write
 * or a full decrypt, so a failure leaves the earlier locked or unlocked state as it was.
 */
#include "keychain/keychain.h"

#include "common/file_util.h"
#include "keychain/fernet.h"

#include <QDir>
#include <QFileInfo>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace {

// PBKDF2 output length: 32 bytes, which Base64 turns into the 44 characters Fernet's constructor
// expects (10 full groups of 3 plus 2 bytes make 11 groups of 4 characters, the last ending in one
// "=").
constexpr std::size_t kKeySize = 32;

struct KdfDeleter {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Wipes a std::string holding plaintext before it is freed.
struct PlaintextGuard {
    std::string& text;
    ~PlaintextGuard() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Each vault creation and password change gets 16 new random bytes; when the generator fails this
// throws instead of returning a salt.
QByteArray new_salt()
{
    QByteArray salt(Keychain::kSaltSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), Keychain::kSaltSize) != 1)
        throw std::runtime_error("OpenSSL: no random bytes for the salt");
    return salt;
}

// The whole vault file; one too short to hold the salt is an error.
QByteArray read_vault(const QString& path)
{
    QByteArray content = read_file(path);
    if (content.size() < Keychain::kSaltSize)
        throw std::runtime_error(
            QStringLiteral("Vault file %1 is too short (%2 bytes)").arg(path).arg(content.size()).toStdString());
    return content;
}

// The view points into `content` and must not outlive it; callers first make sure the size is at
// least kSaltSize, since substr throws past the end.
std::string_view token_of(const QByteArray& content)
{
    return std::string_view(content.constData(), static_cast<std::size_t>(content.size())).substr(Keychain::kSaltSize);
}

}  // namespace

Keychain::Keychain(const QString& profile_dir) : key_file(QDir(profile_dir).filePath(QStringLiteral(".key"))) {}

Keychain::~Keychain() = default;

bool Keychain::is_initialized() const { return QFileInfo::exists(key_file); }

bool Keychain::is_unlocked() const { return static_cast<bool>(fernet); }

SecretBytes Keychain::_derive_key(const QString& password, const QByteArray& salt) const
{
    QByteArray utf8 = password.toUtf8();
    SecretBytes pass(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    OPENSSL_cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));

    // Fetched once and reused by every later call; the context made from it is freed by KdfDeleter
    // on every way out, the throw included.
    static EVP_KDF* pbkdf2 = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr);
    std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(pbkdf2 ? EVP_KDF_CTX_new(pbkdf2) : nullptr);
    unsigned int iterations = kIterations;
    // A writable array because the OSSL_PARAM constructor takes char*; the length 0 passed there
    // lets OpenSSL measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, pass.data(), pass.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.constData()),
                                          static_cast<std::size_t>(salt.size())),
        OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    SecretBytes raw(kKeySize);
    if (!ctx || EVP_KDF_derive(ctx.get(), raw.data(), raw.size(), params) != 1)
        throw std::runtime_error("OpenSSL: PBKDF2-HMAC-SHA256 failed");

    // The key leaves as its Base64 text, not the raw 32 bytes, because Fernet's constructor parses
    // that text; `raw` wipes itself and the copy in `text` is wiped by hand.
    QByteArray text = urlsafe_b64encode(raw.data(), raw.size());
    SecretBytes key(text.constData(), static_cast<std::size_t>(text.size()));
    OPENSSL_cleanse(text.data(), static_cast<std::size_t>(text.size()));
    return key;
}

void Keychain::write_vault(const QByteArray& salt, const Fernet& cipher, const Json& data) const
{
    std::string plaintext = dump_ascii_line(data);
    // Declared after `plaintext`, so the wipe runs even when encryption or the write throws.
    PlaintextGuard guard{plaintext};
    // The salt stays in clear at the start of the file so unlock can derive the same key from it
    // again.
    write_file_atomic(key_file, salt + cipher.encrypt(plaintext));
}

void Keychain::create_vault(const QString& password)
{
    const QByteArray salt = new_salt();
    auto cipher = std::make_unique<Fernet>(_derive_key(password, salt).view());
    write_vault(salt, *cipher, Json::object());
    // Held only once the file is there, so the key always opens the file.
    fernet = std::move(cipher);
}

bool Keychain::unlock(const QString& password) noexcept
{
    try {
        // read_file rather than read_vault, so a short file becomes a plain false instead of a
        // thrown message.
        const QByteArray content = read_file(key_file);
        if (content.size() < kSaltSize)
            return false;
        auto cipher = std::make_unique<Fernet>(_derive_key(password, content.left(kSaltSize)).view());
        // Decrypting the whole token is the only password check.
        cipher->decrypt(token_of(content));
        // Replaced only after a full decrypt succeeded; a wrong password leaves any earlier cipher
        // in place.
        fernet = std::move(cipher);
        return true;
    } catch (...) {
        return false;
    }
}

bool Keychain::change_password(const QString& new_password) noexcept
{
    if (!fernet)
        return false;
    try {
        // The document is decrypted with the current key first; if that throws, nothing is written
        // and false comes back.
        const Json document = load_data();
        const QByteArray salt = new_salt();
        auto cipher = std::make_unique<Fernet>(_derive_key(new_password, salt).view());
        write_vault(salt, *cipher, document);
        // Swapped only after the file under the new salt is written, so the held key and the file
        // never disagree.
        fernet = std::move(cipher);
        return true;
    } catch (...) {
        return false;
    }
}

Json Keychain::load_data() const
{
    if (!fernet)
        return Json::object();
    // read_vault throws on a missing or short file, decrypt throws InvalidToken on a bad tag, and
    // Json::parse throws on text that is not JSON.
    const QByteArray content = read_vault(key_file);
    const SecretBytes plaintext = fernet->decrypt(token_of(content));
    const std::string_view text = plaintext.view();
    return Json::parse(text.begin(), text.end());
}

void Keychain::save_data(const Json& data)
{
    if (!fernet)
        return;
    // Only the salt is needed; the key stays the one derived at unlock.
    const QByteArray salt = read_vault(key_file).left(kSaltSize);
    write_vault(salt, *fernet, data);
}
