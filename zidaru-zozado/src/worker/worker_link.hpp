// The UI's non-blocking drain of one worker's reply channels: one engine pump pass takes at
// most a fixed number of messages from each, so a flood from the engine can never stall the
// UI thread; the rest waits in the bounded channels.
#pragma once

#include "zidaru-zozado/src/worker/worker.hpp"

#include <cstddef>
#include <vector>

namespace pomeli::engine {

// The most messages one pass takes from each receiver.
namespace drain_budget {
inline constexpr std::size_t media_results = 2;
inline constexpr std::size_t device_replies = 8;
inline constexpr std::size_t command_results = 8;
inline constexpr std::size_t outbox_reports = 8;
inline constexpr std::size_t history_updates = 8;
inline constexpr std::size_t session_events = 32;
} // namespace drain_budget

// What one pass took from one link, each list in arrival order.
struct EngineBatch {
    std::vector<SessionEvent> events;
    std::vector<MediaResult> media_results;
    std::vector<DeviceReply> device_replies;
    std::vector<CommandResult> command_results;
    std::vector<OutboxReport> outbox_reports;
    std::vector<LiveHistoryUpdate> history_updates;
    // The session event channel answered closed during this pass.
    bool events_closed = false;

    bool empty() const {
        return events.empty() && media_results.empty() && device_replies.empty() &&
               command_results.empty() && outbox_reports.empty() && history_updates.empty();
    }
};

// Takes, never waiting, from each present receiver in this order: media results, device
// replies, command results, outbox reports, live-history updates, session events; each until
// its budget is spent or try_recv answers busy, empty or closed. Absent members are skipped.
EngineBatch drain_worker_link(WorkerLink& link);

// Parks `waker` on every present receiver, so that the next message from the worker wakes it.
// True only when each one parked: a message already queued, a lock held at this instant or a
// session event channel that has ended (the next drain must see it) leaves the link unparked.
// A reply channel that has ended parks nothing and needs nothing: no message will come.
bool park_worker_link(WorkerLink& link, const Waker& waker);

} // namespace pomeli::engine
