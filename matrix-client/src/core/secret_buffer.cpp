// Wiping buffers for secrets.
#include "matrix-client/src/core/secret_buffer.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace pomeli::mx {

// Keeps secret bytes in a heap array of fixed capacity and wipes them through one routine,
// sodium_memzero. clear() does the wiping for the destructor and for move assignment, and resize()
// wipes the tail it cuts off. Growth stays inside the first allocation: append() and resize()
// return false rather than reallocate, so callers must choose the capacity up front.
void secure_zero(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0)
        sodium_memzero(data, size);
}

void secure_zero(std::string& text) noexcept {
    // The bytes past size() up to capacity() may still hold an earlier, longer secret.
    text.resize(text.capacity());
    // The resize above stops at the current capacity, so it cannot reallocate and the wipe reaches
    // the original storage.
    secure_zero(text.data(), text.size());
    text.clear();
}

SecretBuffer::SecretBuffer(std::size_t capacity)
    : bytes_(capacity ? std::make_unique<std::uint8_t[]>(capacity) : nullptr), capacity_(capacity) {
}

SecretBuffer SecretBuffer::copy_of(std::span<const std::uint8_t> bytes) {
    SecretBuffer buffer(bytes.size());
    buffer.append(bytes);
    return buffer;
}

SecretBuffer SecretBuffer::copy_of(std::string_view text) {
    SecretBuffer buffer(text.size());
    buffer.append(text);
    return buffer;
}

SecretBuffer SecretBuffer::take(std::string&& text) {
    auto buffer = copy_of(std::string_view(text));
    secure_zero(text);
    return buffer;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        // Must come before the pointer moves: unique_ptr frees the old array without wiping it.
        clear();
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

SecretBuffer::~SecretBuffer() {
    clear();
}

bool SecretBuffer::append(std::span<const std::uint8_t> more) noexcept {
    // Subtracting cannot wrap because size_ never exceeds capacity_, whereas adding the two sizes
    // could.
    if (more.size() > capacity_ - size_)
        return false;
    if (!more.empty())
        std::memcpy(bytes_.get() + size_, more.data(), more.size());
    size_ += more.size();
    return true;
}

bool SecretBuffer::append(std::string_view more) noexcept {
    return append({reinterpret_cast<const std::uint8_t*>(more.data()), more.size()});
}

bool SecretBuffer::resize(std::size_t size) noexcept {
    if (size > capacity_)
        return false;
    // Shrinking from 10 to 4 zeros bytes 4 to 9, so growing again exposes zeros.
    if (size < size_)
        secure_zero(bytes_.get() + size, size_ - size);
    size_ = size;
    return true;
}

void SecretBuffer::clear() noexcept {
    secure_zero(bytes_.get(), capacity_);
    size_ = 0;
}

bool SecretBuffer::equals(const SecretBuffer& other) const noexcept {
    if (size_ != other.size_)
        return false;
    // Two empty buffers are equal even when one has no array.
    if (size_ == 0)
        return true;
    return sodium_memcmp(bytes_.get(), other.bytes_.get(), size_) == 0;
}

} // namespace pomeli::mx
