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
enum class SignInMode : std::uint8_t {
    new_sign_in = 0,
    unlock_passphrase = 1,
    unlock_keyring = 2,
};

enum class SignInFailure : std::uint8_t {
    homeserver_refused = 0,
    user_id_refused = 1,
    secret_missing_or_short = 2,
    trust_root_unusable = 3,
    profile_path_refused = 4,
    server_unchecked = 5,
    no_password_login = 6,
    no_sliding_sync = 7,
    bad_profile_state = 8,
    profile_in_use = 9,
    profile_has_account = 10,
    out_of_place = 11, // also: the peer is gone
    no_free_account_dir = 12,
    protection_mismatch = 13,
    keyring_failure = 14,
    sign_in_failed = 15,
    // The status of a status event that reports no failure.
    none = 255,
};

// Values 0 to 4 and 10 end a recovery attempt that failed; 8 is never sent.
enum class RecoveryStage : std::uint8_t {
    key_not_accepted = 0,
    unreachable = 1,
    too_slow = 2,
    no_usable_backup = 3,
    failed = 4,
    key_requested = 5,
    verifying = 6,
    recovered = 7,
    finished = 9,
    no_secret_storage = 10,
};

enum class RecoverySetupOutcome : std::uint8_t {
    recovery_exists = 0,
    partial_recovery = 1,
    foreign_identity = 2,
    needs_confirmation = 3,
    unreachable = 4,
    too_slow = 5,
    failed = 6,
};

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
    SignInMode mode = SignInMode::new_sign_in;
    SignInFailure status = SignInFailure::none;
    std::uint8_t detail = 0;
    friend bool operator==(const Status&, const Status&) = default;
};
struct SignedIn {
    std::uint64_t account = 0; // the account number N
    friend bool operator==(const SignedIn&, const SignedIn&) = default;
};
// The struct's own name hides the code type inside it, hence the qualified name.
struct RecoveryStage {
    engine::RecoveryStage stage = engine::RecoveryStage::key_requested;
    friend bool operator==(const RecoveryStage&, const RecoveryStage&) = default;
};
// Ends the sign-in: the engine reads no further request.
struct Failed {
    SignInFailure code = SignInFailure::sign_in_failed;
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
    RecoverySetupOutcome outcome = RecoverySetupOutcome::failed;
};
struct NoKeyBackup {};
} // namespace recovery_setup_result

using RecoverySetupResult =
    std::variant<recovery_setup_result::InProgress, recovery_setup_result::Key,
                 recovery_setup_result::Failed, recovery_setup_result::NoKeyBackup>;

} // namespace pomeli::engine
