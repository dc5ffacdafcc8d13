// One backend worker as both sides see it: the eleven engine channels, three flags and two
// handle slots that spawn_worker creates, the UI's part (WorkerHandle, WorkerLink), the
// worker's part (SessionInputs), and stopping a worker. No Asio in here: the UI includes it.
#pragma once

#include "zidaru-zozado/src/worker/exit_code.hpp"
#include "zidaru-zozado/src/worker/handle_slot.hpp"
#include "zidaru-zozado/src/worker/worker_channels.hpp"
#include "zidaru-zozado/src/worker/worker_flag.hpp"
#include "zidaru-zozado/src/worker/worker_thread.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace pomeli::engine {

// The start-up a worker runs; fixed when the worker is spawned.
enum class SessionKind : std::uint8_t { sign_in, restore, account_switch };

// The UI's part of a started worker. The pairs are moved out into the account's WorkerLink;
// what stays (slots, flags, join handle) is enough for stop_worker. Dropping a handle that
// still owns its worker sets the stop flag, drops every channel end still present and detaches
// a thread that was never joined.
struct WorkerHandle {
    WorkerHandle() = default;
    WorkerHandle(WorkerHandle&&) noexcept = default;
    WorkerHandle& operator=(WorkerHandle&&) = delete;
    ~WorkerHandle();

    AvatarLoaderSlot avatar_slot;
    OutboxControlSlot outbox_slot;
    WorkerFlag stop;
    WorkerFlag sign_out;
    WorkerFlag exited;
    std::optional<MediaPair> media;
    std::optional<VerificationPair> verification;
    std::optional<CommandPair> commands;
    std::optional<OutboxPair> outbox;
    std::optional<WorkerThread> thread;
    std::optional<HistoryPair> room_sync;

  private:
    // Only the handle that was not moved from acts when it is dropped.
    struct Owner {
        Owner() = default;
        Owner(Owner&& other) noexcept : owns(std::exchange(other.owns, false)) {}
        Owner& operator=(Owner&&) = delete;
        bool owns = true;
    } owner_;
};

// What spawn_worker returns: the handle and the receiver of the session event channel.
struct SpawnedWorker {
    WorkerHandle handle;
    ChannelReceiver<worker_channel::SessionEvents::Message> events;
};

// The worker's ends, as the session's root task receives them, in this order.
struct SessionInputs {
    ChannelSender<worker_channel::SessionEvents::Message> events;
    ChannelReceiver<worker_channel::Outbox::Request> outbox_requests;
    ChannelReceiver<worker_channel::Commands::Request> commands;
    ChannelReceiver<worker_channel::Media::Request> media_requests;
    WorkerFlag stop;
    AvatarLoaderSlot avatar_slot;
    ChannelSender<worker_channel::Media::Reply> media_results;
    ChannelReceiver<worker_channel::Verification::Request> device_requests;
    ChannelSender<worker_channel::Verification::Reply> device_replies;
    ChannelSender<worker_channel::Commands::Reply> command_results;
    OutboxControlSlot outbox_slot;
    ChannelSender<worker_channel::Outbox::Reply> outbox_reports;
    ChannelReceiver<worker_channel::LiveHistory::Request> history_requests;
    ChannelSender<worker_channel::LiveHistory::Reply> history_updates;
    WorkerFlag sign_out;
};

// Sets the stop flag, joins the worker thread (blocking the caller for the whole ordered stop)
// and drops what is left of the handle. The thread's exit code, or 1 when an exception ended
// the thread. A handle is stopped once: one without its join handle is a broken invariant.
SessionExitCode stop_worker(WorkerHandle handle);

// Releases what is left of a handle: sets the stop flag, drops every channel end still
// present (each pair's request sender before its reply receiver), then the flags and the
// slots; a thread never joined is detached.
void drop_worker_handle(WorkerHandle handle);

// The UI ends of one worker as the account's UI state keeps them.
struct WorkerLink {
    AvatarLoaderSlot avatar_slot;
    OutboxControlSlot outbox_slot;
    std::optional<ChannelReceiver<worker_channel::SessionEvents::Message>> events;
    std::optional<MediaPair> media;
    std::optional<VerificationPair> devices;
    std::optional<CommandPair> commands;
    std::optional<OutboxPair> outbox;
    std::optional<HistoryPair> history;
};

// A link with two fresh, empty slots of its own and no channel ends, for an account whose
// worker does not exist yet.
WorkerLink new_worker_link();

// Attaches a started worker to a link: the session event receiver and the five pairs move
// into the link (a pair the link held is dropped, which marks its ends gone), and the link's
// slots become further references to the worker's. The handle keeps slots, flags and thread.
void attach_worker(WorkerLink& link, WorkerHandle& handle,
                   ChannelReceiver<worker_channel::SessionEvents::Message> events);

} // namespace pomeli::engine
