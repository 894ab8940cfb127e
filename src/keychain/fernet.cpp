/*
 * Implements Fernet tokens: URL-safe Base64 around a version byte, an 8-byte big-endian timestamp,
 * a 16-byte IV, AES-128-CBC ciphertext and a 32-byte HMAC-SHA256 tag over everything before it.
 * The 32-byte key splits into a signing half and an encryption half, held in the object and wiped
 * by the destructor. encrypt draws a random IV and the current time and passes them to
 * encrypt_at_time. decrypt decodes the token, checks its layout and tag, and only then deciphers.
 * Every token failure, whether in the format, the tag or the padding, surfaces as the same
 * InvalidToken.
 */
#include "keychain/fernet.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, timestamp, IV
constexpr std::size_t kTag = 32;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each URL-safe Base64 character, -1 for anything else.
constexpr std::array<signed char, 256> make_decode_table()
{
    std::array<signed char, 256> t{};
    // Every byte first maps to -1, so '=' and any character outside the alphabet are rejected by
    // the decoder.
    for (auto& v : t)
        v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    return t;
}
constexpr std::array<signed char, 256> kDecode = make_decode_table();

struct MacDeleter {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

EVP_MAC* hmac_algorithm()
{
    // Fetched once for the life of the process; the provider keeps it.
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    // If the fetch failed, mac stays null for the life of the process and every call throws.
    if (!mac)
        throw std::runtime_error("OpenSSL: HMAC is not available");
    return mac;
}

std::array<unsigned char, kTag> hmac_sha256(const unsigned char key[16], const unsigned char* data, std::size_t size)
{
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(hmac_algorithm()));
    // The array is writable because OSSL_PARAM_construct_utf8_string takes a non-const pointer; a
    // size of 0 lets OpenSSL measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    std::array<unsigned char, kTag> tag{};
    std::size_t out = 0;
    // A failure at any step, or a tag of any size other than 32, throws rather than returning a
    // partial tag.
    if (!ctx || EVP_MAC_init(ctx.get(), key, 16, params) != 1 || EVP_MAC_update(ctx.get(), data, size) != 1
        || EVP_MAC_final(ctx.get(), tag.data(), &out, tag.size()) != 1 || out != kTag)
        throw std::runtime_error("OpenSSL: HMAC-SHA256 failed");
    return tag;
}

}  // namespace

QByteArray urlsafe_b64encode(const unsigned char* data, std::size_t size)
{
    // Each started group of three bytes becomes four characters: 2 bytes give (2 + 2) / 3 * 4 = 4
    // characters, the last of them '='.
    QByteArray out(static_cast<qsizetype>((size + 2) / 3 * 4), Qt::Uninitialized);
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    // One leftover byte yields two characters and "=="; two leftover bytes yield three characters
    // and one '='.
    if (size - i == 1) {
        const unsigned v = unsigned(data[i]) << 16;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (size - i == 2) {
        const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = '=';
    }
    return out;
}

bool urlsafe_b64decode(std::string_view text, SecretBytes& out)
{
    const std::size_t size = text.size();
    // Only padded text is accepted, so its length must be a multiple of four.
    if (size % 4 != 0)
        return false;
    std::size_t pad = 0;
    if (size && text[size - 1] == '=')
        pad = size >= 2 && text[size - 2] == '=' ? 2 : 1;
    // Room for three bytes per quantum; padding yields fewer, and the truncate below trims to what
    // was written.
    SecretBytes bytes(size / 4 * 3);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    unsigned char* o = bytes.data();
    // With padding, the last quantum is left to the branch below.
    const std::size_t full = pad ? size - 4 : size;
    for (std::size_t i = 0; i < full; i += 4) {
        const int a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
        // The OR is negative only if some value was -1, so one test catches any bad character,
        // including an '=' before the end.
        if ((a | b | c | d) < 0)
            return false;
        const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
        *o++ = static_cast<unsigned char>(v >> 16);
        *o++ = static_cast<unsigned char>(v >> 8);
        *o++ = static_cast<unsigned char>(v);
    }
    if (pad) {
        // The last quantum: two or three data characters, then the padding.
        const unsigned char* q = in + size - 4;
        // With "==", the third character is padding and counts as 0; eight characters ending in
        // "==" decode to 3 + 1 bytes.
        const int a = kDecode[q[0]], b = kDecode[q[1]], c = pad == 1 ? kDecode[q[2]] : 0;
        if ((a | b | c) < 0)
            return false;
        const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6);
        *o++ = static_cast<unsigned char>(v >> 16);
        if (pad == 1)
            *o++ = static_cast<unsigned char>(v >> 8);
    }
    bytes.truncate(static_cast<std::size_t>(o - bytes.data()));
    // out changes only on success; an early return leaves it as it was.
    out = std::move(bytes);
    return true;
}

Fernet::Fernet(std::string_view key)
{
    SecretBytes raw;
    // The key must decode to exactly 32 bytes: the first 16 sign and the last 16 encrypt.
    if (!urlsafe_b64decode(key, raw) || raw.size() != 32)
        throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.");
    std::memcpy(signing_key, raw.data(), 16);
    std::memcpy(encryption_key, raw.data() + 16, 16);
}

Fernet::~Fernet()
{
    // OPENSSL_cleanse zeroes the key halves in a way the compiler does not remove as a dead store.
    OPENSSL_cleanse(signing_key, sizeof signing_key);
    OPENSSL_cleanse(encryption_key, sizeof encryption_key);
}

QByteArray Fernet::encrypt(std::string_view plaintext) const
{
    unsigned char iv[16];
    if (RAND_bytes(iv, sizeof iv) != 1)
        throw std::runtime_error("OpenSSL: no random bytes for the IV");
    return encrypt_at_time(plaintext, static_cast<std::int64_t>(std::time(nullptr)), iv);
}

QByteArray Fernet::encrypt_at_time(std::string_view plaintext, std::int64_t timestamp, const unsigned char iv[16]) const
{
    // PKCS#7 padding adds 1 to 16 bytes, so 5 bytes of plaintext need 16 bytes of ciphertext and
    // 16 bytes need 32.
    const std::size_t ct_max = (plaintext.size() / 16 + 1) * 16;
    std::unique_ptr<unsigned char[]> token(new unsigned char[kHeader + ct_max + kTag]);
    unsigned char* p = token.get();
    p[0] = kVersion;
    const auto ts = static_cast<std::uint64_t>(timestamp);
    // Big-endian order: the highest byte of the timestamp goes first, at p[1].
    for (int i = 0; i < 8; ++i)
        p[1 + i] = static_cast<unsigned char>(ts >> (56 - 8 * i));
    std::memcpy(p + 9, iv, 16);

    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    int len1 = 0;
    int len2 = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key, iv) != 1
        || EVP_EncryptUpdate(ctx.get(), p + kHeader, &len1, reinterpret_cast<const unsigned char*>(plaintext.data()),
                             static_cast<int>(plaintext.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), p + kHeader + len1, &len2) != 1)
        throw std::runtime_error("OpenSSL: AES-128-CBC encryption failed");
    // The tag covers the header and the ciphertext together and is appended right after them.
    const std::size_t signed_size = kHeader + static_cast<std::size_t>(len1 + len2);
    const auto tag = hmac_sha256(signing_key, p, signed_size);
    std::memcpy(p + signed_size, tag.data(), kTag);
    return urlsafe_b64encode(p, signed_size + kTag);
}

SecretBytes Fernet::decrypt(std::string_view token) const
{
    SecretBytes data;
    if (!urlsafe_b64decode(token, data))
        throw InvalidToken();
    const std::size_t n = data.size();
    // The token needs at least one cipher block between header and tag, the right version byte and
    // a ciphertext of whole 16-byte blocks; anything else is rejected before any crypto work.
    if (n < kHeader + 16 + kTag || data.data()[0] != kVersion || (n - kHeader - kTag) % 16 != 0)
        throw InvalidToken();
    // The tag is checked before anything is deciphered, using CRYPTO_memcmp, whose time does not
    // depend on where the bytes differ.
    const auto tag = hmac_sha256(signing_key, data.data(), n - kTag);
    if (CRYPTO_memcmp(tag.data(), data.data() + n - kTag, kTag) != 0)
        throw InvalidToken();

    const unsigned char* iv = data.data() + 9;
    const unsigned char* ct = data.data() + kHeader;
    const int ct_size = static_cast<int>(n - kHeader - kTag);
    // One spare block of room for the update and final calls; bad padding makes the final call
    // fail, which becomes InvalidToken.
    SecretBytes plain(static_cast<std::size_t>(ct_size) + 16);
    std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> ctx(EVP_CIPHER_CTX_new());
    int len1 = 0;
    int len2 = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_key, iv) != 1
        || EVP_DecryptUpdate(ctx.get(), plain.data(), &len1, ct, ct_size) != 1
        || EVP_DecryptFinal_ex(ctx.get(), plain.data() + len1, &len2) != 1)
        throw InvalidToken();
    // Only len1 + len2 bytes are plaintext, so the padding and spare room are cut off.
    plain.truncate(static_cast<std::size_t>(len1 + len2));
    return plain;
}
