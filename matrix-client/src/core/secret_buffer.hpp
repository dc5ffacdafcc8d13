// The one home of secrets in memory (passwords, passphrases, recovery keys, protection keys,
// decrypted session records): a fixed-capacity byte buffer that is wiped over its whole
// capacity when it is cleared, moved from or destroyed, and that cannot be copied or printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pomeli::mx {

// Overwrites memory with zeros in a way the compiler may not drop.
void secure_zero(void* data, std::size_t size) noexcept;
// Zeros a string's whole storage (its capacity, not only its size), then empties it.
void secure_zero(std::string& text) noexcept;

class SecretBuffer {
  public:
    SecretBuffer() = default;
    // Storage for `capacity` bytes, all zero, size 0. Growing beyond it never reallocates:
    // a reallocation would leave an unwiped copy behind.
    explicit SecretBuffer(std::size_t capacity);
    // Copies the bytes, then the caller still owns (and must wipe) its own copy.
    static SecretBuffer copy_of(std::span<const std::uint8_t> bytes);
    static SecretBuffer copy_of(std::string_view text);
    // Takes the text over and wipes the string it came from.
    static SecretBuffer take(std::string&& text);

    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    ~SecretBuffer();

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }

    std::uint8_t* data() noexcept { return bytes_.get(); }
    const std::uint8_t* data() const noexcept { return bytes_.get(); }
    std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.get(), size_}; }
    std::span<std::uint8_t> mutable_bytes() noexcept { return {bytes_.get(), size_}; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(bytes_.get()), size_};
    }

    // Appends within the capacity; false (and nothing appended) when it would not fit.
    bool append(std::span<const std::uint8_t> more) noexcept;
    bool append(std::string_view more) noexcept;
    // Sets the size within the capacity (bytes past the old size are zero).
    bool resize(std::size_t size) noexcept;
    // Wipes the whole capacity; the buffer keeps its capacity and has size 0.
    void clear() noexcept;

    // Constant-time comparison of contents.
    bool equals(const SecretBuffer& other) const noexcept;

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace pomeli::mx
