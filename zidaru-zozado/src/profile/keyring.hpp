// The keyring items that hold store protection keys, reached over D-Bus through the desktop's
// Secret Service: building their attributes, and looking them up, storing and deleting them.
// Every call blocks the calling thread on D-Bus; run it on a blocking pool, never on a worker's
// event loop.
#pragma once

#include "matrix-client/src/core/secret_buffer.hpp"
#include "zidaru-zozado/src/profile/keyring_failure.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pomeli::engine {

// The application names the items are filed under: ours, and the one an earlier version of
// the program used.
inline constexpr std::string_view keyring_application = "pomeli";
inline constexpr std::string_view legacy_keyring_application = "yorv";

inline constexpr std::string_view keyring_item_label = "Pomeli SDK protection";
inline constexpr std::string_view keyring_purpose = "sdk-protection-v1";

// Which account store an item belongs to: its directory (current items) or its account
// number (an older form we only ever delete).
using KeyringAccount = std::variant<std::filesystem::path, std::uint64_t>;

// When set, every D-Bus call of the operation (and any prompt it waits on) is cancelled at
// that moment and the operation fails with `KeyringFailure::unusable`.
using KeyringDeadline = std::optional<std::chrono::steady_clock::time_point>;

using KeyringAttributes = std::vector<std::pair<std::string, std::string>>;

// "application", "purpose", then "account-store" (the path) or "account-id" (the number).
// Fails only for a path that is not valid UTF-8.
std::expected<KeyringAttributes, KeyringFailure> keyring_attributes(std::string_view application,
                                                                    const KeyringAccount& account);

// The secret of the one item matching the attributes, checked to be 64 hexadecimal digits
// (either case). Fails with unusable, no_item, ambiguous (several
// matches, or not a well-formed key) or locked.
std::expected<mx::SecretBuffer, KeyringFailure> keyring_lookup(std::string_view application,
                                                               const KeyringAccount& account,
                                                               KeyringDeadline deadline = {});

// Stores `key` for the account directory under our application name in the default
// collection. Fails with unusable, item_exists or locked: an existing
// item is never replaced and a locked collection is never unlocked.
KeyringResult keyring_store(const std::filesystem::path& account_dir,
                            std::span<const std::uint8_t> key, KeyringDeadline deadline = {});

// Deletes every item of ours for the account; succeeds also when nothing matched. Fails with
// unusable or locked; when any match is locked nothing is deleted.
KeyringResult delete_keyring_items(const KeyringAccount& account, KeyringDeadline deadline = {});

// Removes what an account store left in the keyring: the items filed by account number and
// those filed by directory path. The two deletions are independent, so a failure of the first
// never leaves a key behind that would refuse every later sign-in into that directory. The
// first failure is the result.
KeyringResult delete_account_keyring_items(std::uint64_t account_number,
                                           const std::filesystem::path& account_dir,
                                           KeyringDeadline deadline = {});

} // namespace pomeli::engine
