// Stopping and releasing workers, and the UI's links to them.
#include "zidaru-zozado/src/worker/worker.hpp"

#include "matrix-domain/src/invariant.hpp"

namespace pomeli::engine {

WorkerHandle::~WorkerHandle() {
    if (!owner_.owns)
        return;
    // A worker whose UI side is gone has nobody left to serve.
    stop.set();
    drop_pair(media);
    drop_pair(verification);
    drop_pair(commands);
    drop_pair(outbox);
    drop_pair(room_sync);
    // A thread still held here was never joined; its destructor detaches it.
    thread.reset();
}

SessionExitCode stop_worker(WorkerHandle handle) {
    handle.stop.set();
    if (!handle.thread)
        domain::fatal("worker join handle missing");
    WorkerThread thread = std::move(*handle.thread);
    handle.thread.reset();
    const SessionExitCode code = thread.join();
    drop_worker_handle(std::move(handle));
    return code;
}

void drop_worker_handle(WorkerHandle handle) {
    // The handle's destructor does the dropping, in the documented order.
    (void)handle;
}

WorkerLink new_worker_link() {
    return WorkerLink{};
}

namespace {

template <class Pair> void move_pair(std::optional<Pair>& into, std::optional<Pair>& from) {
    if (!from)
        return;
    drop_pair(into);
    into.emplace(std::move(*from));
    from.reset();
}

} // namespace

void attach_worker(WorkerLink& link, WorkerHandle& handle,
                   ChannelReceiver<worker_channel::SessionEvents::Message> events) {
    link.events.emplace(std::move(events));
    move_pair(link.media, handle.media);
    move_pair(link.devices, handle.verification);
    move_pair(link.commands, handle.commands);
    move_pair(link.outbox, handle.outbox);
    move_pair(link.history, handle.room_sync);
    link.avatar_slot = handle.avatar_slot;
    link.outbox_slot = handle.outbox_slot;
}

} // namespace pomeli::engine
