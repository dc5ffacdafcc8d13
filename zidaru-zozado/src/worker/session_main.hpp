// The root task of a session worker, one generic task for every session kind: it reports the
// start, runs the kind's start-up step until it yields an account session, fails or is stopped,
// runs the started session until the stop flag, and stops it in a fixed order. A kind differs
// only in its start record and its start-up step.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/session/account_session.hpp"
#include "zidaru-zozado/src/worker/exit_code.hpp"
#include "zidaru-zozado/src/worker/until_stopped.hpp"
#include "zidaru-zozado/src/worker/worker.hpp"
#include "zidaru-zozado/src/worker/worker_runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <utility>

namespace pomeli::engine {

inline constexpr std::chrono::seconds sign_out_timeout{15};

// A start-up step that ended without a session. Its cause reached the user by the kind's own
// road (the sign-in view's channels); here every failure is the one code 7.
struct StartUpFailed {
    std::uint8_t code = 7;
};

// Stopped (the stop flag was seen while the step ran), failed, or the session.
using StartUpOutcome = StopAware<std::expected<AccountSession, StartUpFailed>>;

// What a kind gives the generic root task: its start-up step, run under the stop flag, and the
// local account ID its session's messages carry.
template <class Kind>
concept StartUpKind = requires(typename Kind::StartParams params, WorkerFlag stop,
                               WorkerRuntime& runtime) {
    {
        Kind::start_up(std::move(params), std::move(stop), runtime)
        } -> std::same_as<asio::awaitable<StartUpOutcome>>;
    { Kind::account_id(params) } -> std::convertible_to<domain::AccountId>;
};

// The start report: SyncState 0, waiting for room. False when the UI's receiver is gone.
asio::awaitable<bool> report_start(SessionInputs& inputs);

// The failure path: SyncState 2 when `report_failure` (its loss ignored), then the pending
// requests rejected and every input dropped in order. 0xFF or 2.
asio::awaitable<SessionExitCode> end_without_session(SessionInputs inputs, bool report_failure);

// The success path: the session state, the session run until the stop flag, the ordered stop.
asio::awaitable<SessionExitCode> run_started_session(AccountSession session,
                                                     domain::AccountId account_id,
                                                     SessionInputs inputs, WorkerRuntime& runtime);

template <StartUpKind Kind>
asio::awaitable<SessionExitCode> session_main(typename Kind::StartParams params,
                                              SessionInputs inputs, WorkerRuntime& runtime) {
    auto reporting = report_start(inputs);
    if (!(co_await std::move(reporting))) {
        // The start record goes with the other inputs, unused.
        auto ending = end_without_session(std::move(inputs), false);
        co_return co_await std::move(ending);
    }
    const domain::AccountId account_id = Kind::account_id(params);
    auto step = Kind::start_up(std::move(params), inputs.stop, runtime);
    StartUpOutcome started = co_await std::move(step);
    if (!started || !*started) {
        auto ending = end_without_session(std::move(inputs), started.has_value());
        co_return co_await std::move(ending);
    }
    const domain::AccountId session_account = (**started).account_id.value_or(account_id);
    auto running =
        run_started_session(std::move(**started), session_account, std::move(inputs), runtime);
    co_return co_await std::move(running);
}

} // namespace pomeli::engine
