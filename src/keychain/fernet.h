#pragma once

#include "keychain/secret_bytes.h"

#include <QByteArray>
#include <cstdint>
#include <stdexcept>
#include <string_view>

// A token that is malformed or does not verify under the key.
class InvalidToken : public std::runtime_error {
public:
    InvalidToken() : std::runtime_error("Invalid Fernet token") {}
};

// URL-safe Base64 with "=" padding, as the Fernet standard writes keys and tokens.
QByteArray urlsafe_b64encode(const unsigned char* data, std::size_t size);
// Strict decoding: only the URL-safe alphabet, length a multiple of 4, at most
// two "=" at the end. False (and `out` untouched) on any other input.
bool urlsafe_b64decode(std::string_view text, SecretBytes& out);

// The Fernet cipher (version 0x80) on OpenSSL EVP: AES-128-CBC with PKCS#7
// padding, HMAC-SHA256 over version, timestamp, IV and ciphertext. The
// timestamp is written but never checked on decryption (no time-to-live).
class Fernet {
public:
    // `key` is the 44-character URL-safe Base64 text of 32 bytes: the first
    // 16 sign, the last 16 encrypt. Throws std::invalid_argument otherwise.
    explicit Fernet(std::string_view key);
    ~Fernet();
    Fernet(const Fernet&) = delete;
    Fernet& operator=(const Fernet&) = delete;

    // Token text for the plaintext, with the current time and a random IV.
    QByteArray encrypt(std::string_view plaintext) const;
    // The same with the timestamp and IV given (for the published vectors).
    QByteArray encrypt_at_time(std::string_view plaintext, std::int64_t timestamp, const unsigned char iv[16]) const;

    // Verifies the tag first, then decrypts. Throws InvalidToken.
    SecretBytes decrypt(std::string_view token) const;

private:
    unsigned char signing_key[16];
    unsigned char encryption_key[16];
};
