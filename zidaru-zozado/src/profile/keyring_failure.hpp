// The one-byte failure code of the keyring operations that hold store protection keys. It is a
// type of its own, apart from the store's failures, because its small values overlap theirs:
// a keyring code read as a store code would name a different failure.
#pragma once

#include <cstdint>
#include <expected>

namespace pomeli::engine {

enum class KeyringFailure : std::uint8_t {
    unusable = 0,    // no Secret Service, or one of its calls failed
    item_exists = 1, // an item for this store already exists
    no_item = 2,     // no item, or a key of an unusable length
    ambiguous = 3,   // several items, or a malformed key
    locked = 4,      // the collection is locked
};

// A keyring operation that yields nothing but its outcome.
using KeyringResult = std::expected<void, KeyringFailure>;

// The byte a sign-in failure carries as its detail when the keyring let it down.
constexpr std::uint8_t keyring_code(KeyringFailure failure) {
    return static_cast<std::uint8_t>(failure);
}

} // namespace pomeli::engine
