#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

// A fixed-size byte buffer for key material and decrypted plaintext: it is
// never copied and wipes itself with OPENSSL_cleanse when it goes away, so no
// stray copy of a secret is left behind in freed heap memory.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    SecretBytes(const void* data, std::size_t size);
    ~SecretBytes();

    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    unsigned char* data() { return bytes_.get(); }
    const unsigned char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.get()), size_}; }

    // Shortens the visible contents; the bytes cut off are wiped at once.
    void truncate(std::size_t size);

private:
    void wipe();

    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};
