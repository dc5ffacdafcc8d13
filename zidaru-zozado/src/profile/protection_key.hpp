// Store protection keys: 32 random bytes written as 64 lowercase hexadecimal characters, made
// once when an account store is signed in with keyring protection and read on every unlock,
// and the copying of keys that an earlier version of the program left under its former name.
#pragma once

#include "matrix-client/src/core/secret_buffer.hpp"
#include "zidaru-zozado/src/profile/keyring.hpp"
#include "zidaru-zozado/src/profile/keyring_failure.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace pomeli::engine {

// How the engine gets the keys of account stores. Shared (by std::shared_ptr) between the
// program's start-up and the workers; every call blocks, so callers run it on a blocking pool.
class ProtectionKeySource {
  public:
    virtual ~ProtectionKeySource() = default;
    // A new key, already stored for the account directory.
    virtual std::expected<mx::SecretBuffer, KeyringFailure>
    create_key(const std::filesystem::path& account_dir, KeyringDeadline deadline = {}) const = 0;
    // The key stored for the account directory of an opened account store.
    virtual std::expected<mx::SecretBuffer, KeyringFailure>
    read_key(const std::filesystem::path& account_dir, KeyringDeadline deadline = {}) const = 0;
    // Removes every key left for the account store, filed by number or by directory.
    virtual KeyringResult delete_keys(std::uint64_t account_number,
                                      const std::filesystem::path& account_dir,
                                      KeyringDeadline deadline = {}) const = 0;
};

// The desktop keyring's key source; it keeps no state.
class KeyringKeySource final : public ProtectionKeySource {
  public:
    std::expected<mx::SecretBuffer, KeyringFailure>
    create_key(const std::filesystem::path& account_dir,
               KeyringDeadline deadline = {}) const override;
    std::expected<mx::SecretBuffer, KeyringFailure>
    read_key(const std::filesystem::path& account_dir,
             KeyringDeadline deadline = {}) const override;
    KeyringResult delete_keys(std::uint64_t account_number,
                              const std::filesystem::path& account_dir,
                              KeyringDeadline deadline = {}) const override;
};

// Makes a key from the system's random source and stores it: unusable (also when no
// random bytes could be had), item_exists or locked.
std::expected<mx::SecretBuffer, KeyringFailure>
create_protection_key(const std::filesystem::path& account_dir, KeyringDeadline deadline = {});

// The key stored under our application name.
std::expected<mx::SecretBuffer, KeyringFailure>
read_current_protection_key(const std::filesystem::path& account_dir,
                            KeyringDeadline deadline = {});

// The key stored under `application`, as UTF-8 text of 1 to 4096 bytes (else
// ambiguous), or the look-up's failure.
std::expected<mx::SecretBuffer, KeyringFailure>
read_protection_key(std::string_view application, const std::filesystem::path& account_dir,
                    KeyringDeadline deadline = {});

// Accepts a key typed into the sign-in form when it is 1 to 4096 bytes long; otherwise wipes
// it and answers no_item.
std::expected<mx::SecretBuffer, KeyringFailure> take_protection_key(mx::SecretBuffer key);

// True when the earlier program's key exists for `earlier_dir` and ours is missing (not merely
// unreadable) for `current_dir`.
bool legacy_key_only(const std::filesystem::path& earlier_dir,
                     const std::filesystem::path& current_dir);

// How many account directories of the current profile root have a key left by the earlier
// program (for the same name under `earlier_root`) and none of ours.
std::size_t has_legacy_profile_key(const std::filesystem::path& earlier_root,
                                   const std::filesystem::path& current_root);

// Copies those keys, as written, to items of ours for the current account directories; the
// earlier items stay. The number copied, or the first failure.
std::expected<std::size_t, KeyringFailure>
copy_legacy_profile_keys(const std::filesystem::path& earlier_root,
                         const std::filesystem::path& current_root);

} // namespace pomeli::engine
