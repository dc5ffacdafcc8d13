// Opening a profile root: the directory that holds one local account's lock, its marker files
// (which account is active, how the stores are protected) and its account directories.
#pragma once

#include "zidaru-zozado/src/profile/private_files.hpp"
#include "zidaru-zozado/src/profile/store_failure.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace pomeli::engine {

enum class ProtectionMode : std::uint8_t {
    Passphrase, // no `protection-mode` file: the user types a passphrase
    Keyring,    // `protection-mode` holds "vault-v1": the key lives in the system keyring
};

inline constexpr std::string_view profile_lock_name = ".profile-lock";
inline constexpr std::string_view active_account_name = "active-account";
inline constexpr std::string_view active_account_pending_name = "active-account.pending";
inline constexpr std::string_view protection_mode_name = "protection-mode";
inline constexpr std::string_view keyring_protection_marker = "vault-v1";
inline constexpr std::uint64_t max_account_number = 128;
// The names an account's `session.sealed` and the root's `active-account` take when the account
// is set aside.
inline constexpr std::string_view set_aside_session_name = "session.sealed.set-aside";
inline constexpr std::string_view set_aside_suffix = ".set-aside";

// An opened profile root. It holds the exclusive lock on `.profile-lock` for as long as it lives.
struct ProfileRoot {
    std::optional<std::uint64_t> active_account;
    std::filesystem::path path;
    UniqueFd lock;
    ProtectionMode protection = ProtectionMode::Passphrase;
};

// How long the tidying at open waits for the keyring, per call.
inline constexpr std::chrono::seconds profile_keyring_timeout{2};

// Checks the root (creating it when missing), locks it and reads its marker files. Under the
// lock it first tidies what an interrupted sign-in left: account directories that never got a
// sealed session (and are not in use) go, with their keyring items; and a lone sealed account
// that never became the active one is adopted. Failures: root_unusable (4), bad_state (8),
// profile_locked (9).
std::expected<ProfileRoot, StoreFailure> open_profile_root(std::filesystem::path root);

// Creates `protection-mode` with "vault-v1" (never replacing one) and flushes it.
StoreResult write_protection_marker(const std::filesystem::path& root);

// Makes `number` the root's active account: `active-account.pending` is created and flushed,
// linked as `active-account` (never replacing one), removed, and the root flushed.
StoreResult write_active_account(const std::filesystem::path& root, std::uint64_t number);

// Takes the active account out of use without deleting anything, when its own files can no longer
// be opened: `active-account` is renamed "active-account.set-aside" (a number added when that
// name is taken) and the account's `session.sealed` "session.sealed.set-aside", so the root has
// no active account and counts no sealed session, and a new sign-in makes another account beside
// it. The account directory stays as it was, its keyring key with it, and is never tidied away.
// Failures: bad_state (8); the in-memory active account is cleared only on success.
StoreResult set_account_aside(ProfileRoot& root);

// Succeeds when no account directory of the root holds `session.sealed`; bad_state (8) otherwise.
StoreResult no_sealed_sessions(const std::filesystem::path& root);

// "account-" and the number, the name of an account directory inside a profile root.
std::filesystem::path account_dir_path(const std::filesystem::path& root, std::uint64_t number);

// Reads an account number written as canonical decimal, 1 to 128.
std::optional<std::uint64_t> parse_account_number(std::string_view text);

} // namespace pomeli::engine
