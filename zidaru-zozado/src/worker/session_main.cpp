// The steps of the generic root task that do not depend on the session kind.
#include "zidaru-zozado/src/worker/session_main.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/send/send_queue.hpp"
#include "zidaru-zozado/src/channel/channel_await.hpp"
#include "zidaru-zozado/src/media/media_loop.hpp"
#include "zidaru-zozado/src/media/video_file.hpp"
#include "zidaru-zozado/src/outbox/outbox_control.hpp"
#include "zidaru-zozado/src/outbox/outbox_task.hpp"
#include "zidaru-zozado/src/profile/account_store.hpp"
#include "zidaru-zozado/src/profile/avatar_loader.hpp"
#include "zidaru-zozado/src/session/sign_out.hpp"
#include "zidaru-zozado/src/session/verification_flow.hpp"
#include "zidaru-zozado/src/session/verification_steps.hpp"
#include "zidaru-zozado/src/sync/live_history.hpp"
#include "zidaru-zozado/src/sync/sync_supervisor.hpp"
#include "zidaru-zozado/src/sync/timeline_cache.hpp"
#include "zidaru-zozado/src/worker/absent_task.hpp"
#include "zidaru-zozado/src/worker/command_loop.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"
#include "zidaru-zozado/src/worker/reject_pending.hpp"
#include "zidaru-zozado/src/worker/session_state.hpp"
#include "zidaru-zozado/src/worker/session_stop.hpp"
#include "zidaru-zozado/src/worker/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <memory>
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
    std::optional<SessionState> state = new_session_state(std::move(session), account_id);
    std::shared_ptr<mx::Client> client = state->account.client;
    // Without a client or an avatar directory there is nothing to load from: the slot keeps
    // what it holds.
    if (client && state->account.store.avatars)
        in.avatar_slot.fill(
            session_avatar_loader(std::make_shared<AvatarCache>(state->account.store.avatars),
                                  client, runtime.executor(), runtime.blocking_executor()));
    const std::optional<std::filesystem::path> video_dir = prepare_video_dir(&state->account.store);

    // The session's tasks, in their order. A task this build does not have yet stands as an
    // absent task: its request channel is closed and drained at once, so the window answers
    // its own requests and nothing waits for ever, and user work found queued counts as lost.
    const auto executor = co_await asio::this_coro::executor;
    SessionTasks tasks;
    // 1. The media loop (with `video_dir`).
    tasks.media.handle = spawn_task(executor, media_loop({.video_dir = video_dir,
                                                          .stop = in.stop,
                                                          .requests = std::move(in.media_requests),
                                                          .results = std::move(in.media_results),
                                                          .client = client,
                                                          .account_id = account_id,
                                                          .pool = runtime.blocking_executor()}));
    // 2. The verification flow.
    tasks.verification =
        spawn_task(executor, verification_flow({.client = client,
                                                .account_id = account_id,
                                                .requests = std::move(in.device_requests),
                                                .replies = std::move(in.device_replies),
                                                .steps = client_verification_steps(client)}));
    std::shared_ptr<TimelineCache> timelines = state->timelines;
    // 3. The command loop.
    tasks.command.handle =
        spawn_task(executor, command_loop({.client = client,
                                           .stop = in.stop,
                                           .commands = std::move(in.commands),
                                           .results = std::move(in.command_results),
                                           .timelines = timelines,
                                           .account_id = account_id}));
    // 4. The outbox task, and the outbox control in its slot.
    Outbox outbox = new_outbox(client, account_id, executor);
    tasks.outbox.handle =
        spawn_task(executor, outbox_retry_loop({.outbox = outbox,
                                                .client = client,
                                                .stop = in.stop,
                                                .requests = std::move(in.outbox_requests),
                                                .reports = std::move(in.outbox_reports)}));
    in.outbox_slot.fill(std::make_shared<OutboxControl>(outbox));
    LiveHistoryFlag live_history;
    // 5. The room-sync loop (with `timelines` and `live_history`).
    tasks.room_sync =
        spawn_task(executor, room_sync_loop({.client = client,
                                             .timelines = timelines,
                                             .account_id = account_id,
                                             .live_history = live_history,
                                             .requests = std::move(in.history_requests),
                                             .updates = std::move(in.history_updates)}));

    auto running = until_stopped(in.stop, run_sync_supervisor(*state, in.events, in.stop));
    (void)co_await std::move(running);

    // The ordered stop. The client's send queue is switched off after the outbox task has
    // ended; what it still holds stays in the store for the next run.
    in.stop.set();
    auto stopping = stop_session_tasks(tasks);
    const SessionExitCode code = co_await std::move(stopping);
    // Decrypted videos handed to the opener must not outlive the session in the clear.
    if (video_dir) {
        auto clearing = run_blocking(runtime, [dir = *video_dir] { (void)prepare_video_tmp(dir); });
        co_await std::move(clearing);
    }
    if (auto queue = client->send_queue())
        queue->set_enabled(false);
    if (in.sign_out.is_set()) {
        // Neither the outcome nor the deadline changes the stop.
        auto signing_out = with_timeout(sign_out_timeout, sign_out(state->account));
        (void)co_await std::move(signing_out);
    }
    in.outbox_slot.empty();
    state.reset();
    in.avatar_slot.empty();
    timelines.reset();
    live_history = {};
    client.reset();
    tasks = {};
    drop_inputs(in);
    co_return code;
}

} // namespace pomeli::engine
