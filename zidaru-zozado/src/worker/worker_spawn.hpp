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
    auto [events_tx, events_rx] = make_channel<worker_channel::SessionEvents::Message>(
        worker_channel::SessionEvents::capacity);
    auto history = open_pair<worker_channel::LiveHistory>();
    WorkerFlag stop;
    auto outbox = open_pair<worker_channel::Outbox>();
    auto commands = open_pair<worker_channel::Commands>();
    auto verification = open_pair<worker_channel::Verification>();
    WorkerFlag sign_out;
    WorkerFlag exited;
    AvatarLoaderSlot avatar_slot;
    OutboxControlSlot outbox_slot;
    auto media = open_pair<worker_channel::Media>();

    SpawnedWorker spawned;
    WorkerHandle& handle = spawned.handle;
    handle.avatar_slot = avatar_slot;
    handle.outbox_slot = outbox_slot;
    handle.stop = stop;
    handle.sign_out = sign_out;
    handle.exited = exited;
    handle.media.emplace(std::move(media.ui));
    handle.verification.emplace(std::move(verification.ui));
    handle.commands.emplace(std::move(commands.ui));
    handle.outbox.emplace(std::move(outbox.ui));
    handle.room_sync.emplace(std::move(history.ui));
    spawned.events = std::move(events_rx);

    SessionInputs inputs{
        .events = std::move(events_tx),
        .outbox_requests = std::move(outbox.worker.requests),
        .commands = std::move(commands.worker.requests),
        .media_requests = std::move(media.worker.requests),
        .stop = stop,
        .avatar_slot = avatar_slot,
        .media_results = std::move(media.worker.replies),
        .device_requests = std::move(verification.worker.requests),
        .device_replies = std::move(verification.worker.replies),
        .command_results = std::move(commands.worker.replies),
        .outbox_slot = outbox_slot,
        .outbox_reports = std::move(outbox.worker.replies),
        .history_requests = std::move(history.worker.requests),
        .history_updates = std::move(history.worker.replies),
        .sign_out = sign_out,
    };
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
        spawned.events = ChannelReceiver<worker_channel::SessionEvents::Message>();
        return std::unexpected(thread.error());
    }
    handle.thread.emplace(std::move(*thread));
    return spawned;
}

} // namespace pomeli::engine
