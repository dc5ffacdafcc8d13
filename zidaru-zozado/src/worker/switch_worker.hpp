// The session kind that reopens a stored account (an account switch, and every account of the
// catalog at start-up): its start-up step unlocks the account with the keyring's key.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/profile/profile_root.hpp"
#include "zidaru-zozado/src/profile/protection_key.hpp"
#include "zidaru-zozado/src/session/signin_request.hpp"
#include "zidaru-zozado/src/worker/session_main.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"

#include <chrono>
#include <memory>
#include <optional>

namespace pomeli::engine {

inline constexpr std::chrono::seconds switch_keyring_timeout{15};

// The stored account to reopen: its opened (and locked) profile root.
struct ReopenRequest {
    ProfileRoot root;
    std::optional<TrustRoot> trust_root;
    std::shared_ptr<const ProtectionKeySource> key_source;
    domain::AccountId account_id = 0;
};

// unlock_account with a keyring time-out of 15 s under the stop flag; the profile root is closed
// (its lock released) whatever the result. Every failure is code 7.
asio::awaitable<StartUpOutcome> switch_account_start(ReopenRequest request, WorkerFlag stop,
                                                     WorkerRuntime& runtime);

struct AccountSwitchKind {
    static constexpr SessionKind kind = SessionKind::account_switch;
    using StartParams = ReopenRequest;
    static asio::awaitable<StartUpOutcome> start_up(StartParams params, WorkerFlag stop,
                                                    WorkerRuntime& runtime) {
        return switch_account_start(std::move(params), std::move(stop), runtime);
    }
    static domain::AccountId account_id(const StartParams& params) { return params.account_id; }
    static asio::awaitable<SessionExitCode> session_main(StartParams params, SessionInputs inputs,
                                                         WorkerRuntime& runtime);
};

} // namespace pomeli::engine
