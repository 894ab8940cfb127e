/*
 * Owns a heap array through unique_ptr. The destructor and move assignment drop the array only
 * through wipe, which cleanses it first, and a move leaves the source empty with size and capacity
 * 0.
 */
#include "keychain/secret_bytes.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

// A zero size still allocates one byte so data() is non-null, but capacity_ stays 0 and wipe skips
// the cleanse.
SecretBytes::SecretBytes(std::size_t size)
    : bytes_(std::make_unique<unsigned char[]>(size ? size : 1)), size_(size), capacity_(size)
{
}

SecretBytes::SecretBytes(const void* data, std::size_t size) : SecretBytes(size)
{
    if (size)
        std::memcpy(bytes_.get(), data, size);
}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0))
{
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

void SecretBytes::truncate(std::size_t size)
{
    if (size >= size_)
        return;
    OPENSSL_cleanse(bytes_.get() + size, size_ - size);
    // capacity_ is kept, so the final wipe still covers the whole allocation.
    size_ = size;
}

void SecretBytes::wipe()
{
    if (bytes_ && capacity_)
        OPENSSL_cleanse(bytes_.get(), capacity_);
    bytes_.reset();
    size_ = capacity_ = 0;
}
