// The steps of the generic root task that do not depend on the session kind.
#include "zidaru-zozado/src/worker/session_main.hpp"

#include "zidaru-zozado/src/channel/channel_await.hpp"
#include "zidaru-zozado/src/session/sign_out.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"
#include "zidaru-zozado/src/worker/reject_pending.hpp"
#include "zidaru-zozado/src/worker/session_state.hpp"
#include "zidaru-zozado/src/worker/session_stop.hpp"

#include <boost/asio/steady_timer.hpp>

#include <optional>

namespace pomeli::engine {
namespace {

asio::awaitable<bool> push_session_event(SessionInputs& inputs, SessionEvent event) {
    auto sending = inputs.events.send(std::move(event));
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
}

// Drops every end and share in input order: the session event sender first, so the UI sees the
// session channel closed once it has read what is queued.
void drop_inputs(SessionInputs& in) {
    in.events = {};
    in.outbox_requests = {};
    in.commands = {};
    in.media_requests = {};
    in.stop = {};
    in.avatar_slot = {};
    in.media_results = {};
    in.device_requests = {};
    in.device_replies = {};
    in.command_results = {};
    in.outbox_slot = {};
    in.outbox_reports = {};
    in.history_requests = {};
    in.history_updates = {};
    in.sign_out = {};
}

// Stands where the sync supervisor runs until the room list comes: a wait only the stop ends.
asio::awaitable<void> until_the_end() {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

} // namespace

asio::awaitable<bool> report_start(SessionInputs& inputs) {
    auto reporting = push_session_event(inputs, session_event::SyncState{SyncState::connecting});
    co_return co_await std::move(reporting);
}

asio::awaitable<SessionExitCode> end_without_session(SessionInputs inputs, bool report_failure) {
    if (report_failure) {
        auto reporting =
            push_session_event(inputs, session_event::SyncState{SyncState::unlock_failed});
        (void)co_await std::move(reporting);
    }
    auto rejecting =
        reject_pending_requests(inputs.outbox_requests, inputs.commands, inputs.media_requests);
    const SessionExitCode code = co_await std::move(rejecting);
    drop_inputs(inputs);
    co_return code;
}

asio::awaitable<SessionExitCode> run_started_session(AccountSession session,
                                                     domain::AccountId account_id, SessionInputs in,
                                                     WorkerRuntime& runtime) {
    (void)runtime;
    std::optional<SessionState> state = new_session_state(std::move(session), account_id);
    SessionTasks tasks;

    auto running = until_stopped(in.stop, until_the_end());
    (void)co_await std::move(running);

    // The ordered stop.
    in.stop.set();
    auto stopping = stop_session_tasks(tasks);
    const SessionExitCode code = co_await std::move(stopping);
    if (in.sign_out.is_set()) {
        // Neither the outcome nor the deadline changes the stop.
        auto signing_out = with_timeout(sign_out_timeout, sign_out(state->account));
        (void)co_await std::move(signing_out);
    }
    in.outbox_slot.empty();
    state.reset();
    in.avatar_slot.empty();
    drop_inputs(in);
    co_return code;
}

} // namespace pomeli::engine
