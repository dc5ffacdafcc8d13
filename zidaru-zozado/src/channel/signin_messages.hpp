// The messages between the sign-in view and the worker of a new sign-in: the view's requests
// (whose secrets live only in wiping buffers), the engine's sign-in events and the results
// of creating recovery.
#pragma once

#include "matrix-client/src/core/secret_buffer.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace pomeli::engine {

// Which inputs the view offers.
namespace signin_mode {
inline constexpr std::uint8_t new_sign_in = 0;
inline constexpr std::uint8_t unlock_passphrase = 1;
inline constexpr std::uint8_t unlock_keyring = 2;
} // namespace signin_mode

namespace signin_failure {
inline constexpr std::uint8_t homeserver_refused = 0;
inline constexpr std::uint8_t user_id_refused = 1;
inline constexpr std::uint8_t secret_missing_or_short = 2;
inline constexpr std::uint8_t trust_root_unusable = 3;
inline constexpr std::uint8_t profile_path_refused = 4;
inline constexpr std::uint8_t server_unchecked = 5;
inline constexpr std::uint8_t no_password_login = 6;
inline constexpr std::uint8_t no_sliding_sync = 7;
inline constexpr std::uint8_t bad_profile_state = 8;
inline constexpr std::uint8_t profile_in_use = 9;
inline constexpr std::uint8_t profile_has_account = 10;
inline constexpr std::uint8_t out_of_place = 11; // also: the peer is gone
inline constexpr std::uint8_t no_free_account_dir = 12;
inline constexpr std::uint8_t protection_mismatch = 13;
inline constexpr std::uint8_t keyring_failure = 14;
inline constexpr std::uint8_t sign_in_failed = 15;
// The status byte of a status event that reports no failure.
inline constexpr std::uint8_t none = 255;
} // namespace signin_failure

namespace recovery_stage {
inline constexpr std::uint8_t key_not_accepted = 0;
inline constexpr std::uint8_t unreachable = 1;
inline constexpr std::uint8_t too_slow = 2;
inline constexpr std::uint8_t no_usable_backup = 3;
inline constexpr std::uint8_t failed = 4;
inline constexpr std::uint8_t key_requested = 5;
inline constexpr std::uint8_t verifying = 6;
inline constexpr std::uint8_t recovered = 7;
inline constexpr std::uint8_t finished = 9;
inline constexpr std::uint8_t no_secret_storage = 10;
} // namespace recovery_stage

namespace recovery_setup_outcome {
inline constexpr std::uint8_t recovery_exists = 0;
inline constexpr std::uint8_t partial_recovery = 1;
inline constexpr std::uint8_t foreign_identity = 2;
inline constexpr std::uint8_t needs_confirmation = 3;
inline constexpr std::uint8_t unreachable = 4;
inline constexpr std::uint8_t too_slow = 5;
inline constexpr std::uint8_t failed = 6;
} // namespace recovery_setup_outcome

// A typed secret (password, passphrase, recovery key) the view sends: 1 to 4096 bytes.
inline constexpr std::size_t min_typed_secret_bytes = 1;
inline constexpr std::size_t max_typed_secret_bytes = 4096;

namespace signin_request {
struct SignInWithPassphrase {
    std::string homeserver;
    std::string user_id;
    mx::SecretBuffer password;
    mx::SecretBuffer passphrase;
};
struct UnlockWithPassphrase {
    mx::SecretBuffer passphrase;
};
struct SignInWithKeyring {
    std::string homeserver;
    std::string user_id;
    mx::SecretBuffer password;
};
struct UnlockWithKeyring {};
struct RecoveryKey {
    mx::SecretBuffer recovery_key;
};
struct CreateRecovery {};
struct FinishRecovery {};
} // namespace signin_request

using SignInRequest =
    std::variant<signin_request::SignInWithPassphrase, signin_request::UnlockWithPassphrase,
                 signin_request::SignInWithKeyring, signin_request::UnlockWithKeyring,
                 signin_request::RecoveryKey, signin_request::CreateRecovery,
                 signin_request::FinishRecovery>;

// Wipes every secret the request carries; the buffers stay allocated and empty.
void wipe_signin_request(SignInRequest& request) noexcept;

// The variant index is the kind byte: 0 status, 1 signed in, 2 recovery stage, 3 failed.
namespace signin_event {
struct Status {
    std::uint8_t mode = signin_mode::new_sign_in;
    std::uint8_t status = signin_failure::none;
    std::uint8_t detail = 0;
    friend bool operator==(const Status&, const Status&) = default;
};
struct SignedIn {
    std::uint64_t account = 0; // the account number N
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
};
struct RecoveryStage {
    std::uint8_t stage = recovery_stage::key_requested;
    friend bool operator==(const RecoveryStage&, const RecoveryStage&) = default;
};
// Ends the sign-in: the engine reads no further request.
struct Failed {
    std::uint8_t code = signin_failure::sign_in_failed;
    std::uint8_t detail = 0;
    friend bool operator==(const Failed&, const Failed&) = default;
};
} // namespace signin_event

using SignInEvent = std::variant<signin_event::Status, signin_event::SignedIn,
                                 signin_event::RecoveryStage, signin_event::Failed>;

std::uint8_t signin_event_kind(const SignInEvent& event);

namespace recovery_setup_result {
struct InProgress {};
// The new recovery key, shown once; it never leaves a wiping buffer.
struct Key {
    mx::SecretBuffer recovery_key;
};
struct Failed {
    std::uint8_t outcome = recovery_setup_outcome::failed;
};
struct NoKeyBackup {};
} // namespace recovery_setup_result

using RecoverySetupResult =
    std::variant<recovery_setup_result::InProgress, recovery_setup_result::Key,
                 recovery_setup_result::Failed, recovery_setup_result::NoKeyBackup>;

} // namespace pomeli::engine
