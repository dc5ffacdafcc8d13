// The session kind of a new sign-in: its start-up step runs the account session start, which
// serves the sign-in view until an account is signed in or unlocked.
#pragma once

#include "zidaru-zozado/src/session/start_session.hpp"
#include "zidaru-zozado/src/worker/session_main.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"

namespace pomeli::engine {

// start_account_session under the stop flag; every failure it reports is code 7 here (the view
// has its own answer already). Stopped, everything the start held is dropped: secrets wiped,
// the profile root's lock released.
asio::awaitable<StartUpOutcome> signin_start(StartParams params, WorkerFlag stop,
                                             WorkerRuntime& runtime);

struct SignInKind {
    static constexpr SessionKind kind = SessionKind::sign_in;
    using StartParams = engine::StartParams;
    static asio::awaitable<StartUpOutcome> start_up(StartParams params, WorkerFlag stop,
                                                    WorkerRuntime& runtime) {
        return signin_start(std::move(params), std::move(stop), runtime);
    }
    static domain::AccountId account_id(const StartParams& params) { return params.account_id; }
    static asio::awaitable<SessionExitCode> session_main(StartParams params, SessionInputs inputs,
                                                         WorkerRuntime& runtime);
};

} // namespace pomeli::engine
