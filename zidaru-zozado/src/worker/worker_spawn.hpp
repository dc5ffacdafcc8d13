// spawn_worker: one generic worker, instantiated per session kind. A kind names its start
// record and its root task; everything else (the channel set, the flags, the slots, the thread
// and its runtime) is the same for every kind, and a worker's kind cannot change once spawned.
#pragma once

#include "zidaru-zozado/src/worker/worker.hpp"
#include "zidaru-zozado/src/worker/worker_runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <expected>
#include <system_error>
#include <utility>

namespace pomeli::engine {

// A session kind: `kind`, the start record type `StartParams`, and the root task
// `session_main(StartParams, SessionInputs, WorkerRuntime&)` returning the exit code.
template <class Kind>
concept WorkerKind = requires(typename Kind::StartParams params, SessionInputs inputs,
                              WorkerRuntime& runtime) {
    { Kind::kind } -> std::convertible_to<SessionKind>;
    {
        Kind::session_main(std::move(params), std::move(inputs), runtime)
        } -> std::same_as<asio::awaitable<SessionExitCode>>;
};

// Creates the worker's channels, flags and slots, starts its thread "matrix-room-sync" and
// returns the UI's ends. Never blocks and never waits for the session to start. When the
// thread cannot be started nothing of the set survives: the start record is released at once
// and the system's error is returned.
template <WorkerKind Kind>
std::expected<SpawnedWorker, std::error_code> spawn_worker(typename Kind::StartParams params) {
    auto [events_tx, events_rx] = make_channel<SessionEvent>(channel_capacity::session_events);
    auto [history_tx, history_rx] =
        make_channel<LiveHistoryRequest>(channel_capacity::live_history);
    auto [history_updates_tx, history_updates_rx] =
        make_channel<LiveHistoryUpdate>(channel_capacity::live_history);
    WorkerFlag stop;
    auto [outbox_tx, outbox_rx] = make_channel<OutboxRequest>(channel_capacity::outbox);
    auto [reports_tx, reports_rx] = make_channel<OutboxReport>(channel_capacity::outbox);
    auto [commands_tx, commands_rx] = make_channel<Command>(channel_capacity::commands);
    auto [results_tx, results_rx] = make_channel<CommandResult>(channel_capacity::commands);
    auto [devices_tx, devices_rx] = make_channel<DeviceRequest>(channel_capacity::verification);
    auto [replies_tx, replies_rx] = make_channel<DeviceReply>(channel_capacity::verification);
    WorkerFlag sign_out;
    WorkerFlag exited;
    AvatarLoaderSlot avatar_slot;
    OutboxControlSlot outbox_slot;
    auto [media_tx, media_rx] = make_channel<MediaRequest>(channel_capacity::media);
    auto [media_results_tx, media_results_rx] = make_channel<MediaResult>(channel_capacity::media);

    SpawnedWorker spawned;
    WorkerHandle& handle = spawned.handle;
    handle.avatar_slot = avatar_slot;
    handle.outbox_slot = outbox_slot;
    handle.stop = stop;
    handle.sign_out = sign_out;
    handle.exited = exited;
    handle.media.emplace(std::move(media_tx), std::move(media_results_rx));
    handle.verification.emplace(std::move(devices_tx), std::move(replies_rx));
    handle.commands.emplace(std::move(commands_tx), std::move(results_rx));
    handle.outbox.emplace(std::move(outbox_tx), std::move(reports_rx));
    handle.room_sync.emplace(std::move(history_tx), std::move(history_updates_rx));
    spawned.events = std::move(events_rx);

    SessionInputs inputs{std::move(events_tx),
                         std::move(outbox_rx),
                         std::move(commands_rx),
                         std::move(media_rx),
                         stop,
                         avatar_slot,
                         std::move(media_results_tx),
                         std::move(devices_rx),
                         std::move(replies_tx),
                         std::move(results_tx),
                         outbox_slot,
                         std::move(reports_tx),
                         std::move(history_rx),
                         std::move(history_updates_tx),
                         sign_out};
    RootTask root = [params = std::move(params),
                     inputs = std::move(inputs)](WorkerRuntime& runtime) mutable {
        return Kind::session_main(std::move(params), std::move(inputs), runtime);
    };
    WorkerThreadBody body{avatar_slot, outbox_slot, exited, std::move(root)};

    auto thread = WorkerThread::start(
        [body = std::move(body)]() mutable { return worker_thread_main(std::move(body)); });
    if (!thread) {
        // The body went with the failed start; the UI ends go in reverse order of the handle,
        // each drop marking its side of the channel gone.
        drop_pair(handle.room_sync);
        drop_pair(handle.outbox);
        drop_pair(handle.commands);
        drop_pair(handle.verification);
        drop_pair(handle.media);
        spawned.events = ChannelReceiver<SessionEvent>();
        return std::unexpected(thread.error());
    }
    handle.thread.emplace(std::move(*thread));
    return spawned;
}

} // namespace pomeli::engine
