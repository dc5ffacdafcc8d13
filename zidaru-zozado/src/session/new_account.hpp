// Turning an opened profile root into an account session: signing its first account in (and
// recording on disk how it is protected and that it is the active one), or unlocking its active
// account with the key the keyring holds.
#pragma once

#include "matrix-client/src/core/secret_buffer.hpp"
#include "zidaru-zozado/src/profile/profile_root.hpp"
#include "zidaru-zozado/src/profile/protection_key.hpp"
#include "zidaru-zozado/src/session/account_session.hpp"
#include "zidaru-zozado/src/session/signin_request.hpp"
#include "zidaru-zozado/src/worker/worker_runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pomeli::engine {

// What the sign-in view typed for a new account; validated by sign_in_new_account.
struct NewAccountFields {
    std::string homeserver;
    std::string user_id;
    mx::SecretBuffer password;
    std::optional<mx::SecretBuffer> passphrase; // absent for keyring protection
};

// Signs the root's first account in: a passphrase protects it without a key source, a fresh
// keyring key with one. On success the root's `protection-mode` (keyring only) and
// `active-account` are written and `root` updated to match. Codes: 10 the root has an active
// account; 8 a pending marker, a sealed account, an unreadable name or a failed marker write;
// 12 no free account name; then those of the validation and of password_sign_in.
asio::awaitable<SignInResult<AccountSession>>
sign_in_new_account(NewAccountFields fields, std::optional<TrustRoot> trust_root, ProfileRoot& root,
                    std::shared_ptr<const ProtectionKeySource> key_source,
                    const WorkerRuntime& runtime);

// Reopens the active account of a keyring-protected root: the key is read on the blocking pool
// and waited for at most `keyring_timeout` (a read still running then is abandoned: its result
// is dropped), then the stored session is restored with it. Codes: 13 not keyring-protected or
// no key source; 11 no active account; 14 (keyring failure kind, 0 for the deadline); 8 the
// account store cannot be opened; then those of restore_opened_account.
asio::awaitable<SignInResult<AccountSession>>
unlock_account(std::optional<TrustRoot> trust_root,
               std::chrono::steady_clock::duration keyring_timeout, ProfileRoot& root,
               std::shared_ptr<const ProtectionKeySource> key_source, const WorkerRuntime& runtime);

// The protection key and the account store it was read for, still open and locked.
struct StoreKey {
    AccountStore store;
    mx::SecretBuffer key;
};

// The blocking job of unlock_account: opens (and locks) the account store and reads its key.
// The store stays open for the restore: between a close and a second open a program started by
// the process would hold the lock through its copy of the descriptor, and the account would
// look open elsewhere. 8 when the store cannot be opened; 14 with the keyring's failure kind.
SignInResult<StoreKey> load_store_key(const std::filesystem::path& profile_root,
                                      std::uint64_t account_number,
                                      const ProtectionKeySource& key_source,
                                      KeyringDeadline deadline = {});

} // namespace pomeli::engine
