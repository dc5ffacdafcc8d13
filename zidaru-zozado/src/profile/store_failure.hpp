// The one-byte failure code shared by the profile root, the account stores and the sealed session
// file; the keyring has its own (keyring_failure.hpp). Each operation documents which codes it
// can give.
#pragma once

#include <cstdint>
#include <expected>

namespace pomeli::engine {

enum class StoreFailure : std::uint8_t {
    // Files on disk.
    not_private = 0,       // a directory or file is not private (mode, type, links, path)
    io = 1,                // a create, open, read, write, flush, link or removal failed
    sealed_unreadable = 2, // not the sealed format, a wrong passphrase, or a damaged cipher
    wrong_account = 3,     // the sealed record belongs to another account number
    // Value 4 has two names, one per kind of operation that gives it: only opening the profile
    // root says `root_unusable`, only the operations that create a file or directory say
    // `exists`; none gives both. Compare with the name the operation documents: as enumerators
    // of one value they compare equal.
    root_unusable = 4,    // the profile root path cannot be used
    exists = 4,           // a file or directory that must be new already exists
    short_passphrase = 5, // fewer than 16 characters
    store_locked = 6,     // another descriptor holds the account store's `.lock`
    bad_state = 8,        // the profile root's files are malformed or inconsistent
    profile_locked = 9,   // another descriptor holds `.profile-lock`
    // The steps inside unsealing; callers outside see each of them as `sealed_unreadable`.
    payload_unreadable = 11,
    payload_undecryptable = 12,
    payload_version = 13,
    // Where an operation returns only a code, this byte says it succeeded.
    done = 255,
};

// An operation that yields nothing but its outcome.
using StoreResult = std::expected<void, StoreFailure>;

constexpr std::uint8_t store_code(StoreFailure failure) {
    return static_cast<std::uint8_t>(failure);
}

// The byte that goes into a message: 255 for success, else the failure code.
constexpr std::uint8_t outcome_byte(const StoreResult& result) {
    return result ? store_code(StoreFailure::done) : store_code(result.error());
}

} // namespace pomeli::engine
