// The one-byte failure code shared by the profile root, the account stores, the sealed session
// file and the keyring keys. Each operation documents which codes it can give; a code's meaning
// depends on the operation, so several names below share a value.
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
    root_unusable = 4,     // the profile root path cannot be used
    exists = 4,            // a file or directory that must be new already exists
    short_passphrase = 5,  // fewer than 16 characters
    store_locked = 6,      // another descriptor holds the account store's `.lock`
    bad_state = 8,         // the profile root's files are malformed or inconsistent
    profile_locked = 9,    // another descriptor holds `.profile-lock`
    // The steps inside unsealing; callers outside see each of them as `sealed_unreadable`.
    payload_unreadable = 11,
    payload_undecryptable = 12,
    payload_version = 13,
    // The keyring.
    keyring_unusable = 0,    // no Secret Service, or one of its calls failed
    keyring_item_exists = 1, // an item for this store already exists
    keyring_no_item = 2,     // no item, or a key of an unusable length
    keyring_ambiguous = 3,   // several items, or a malformed key
    keyring_locked = 4,      // the collection is locked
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
