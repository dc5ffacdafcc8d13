// Draining a worker link.
#include "zidaru-zozado/src/worker/worker_link.hpp"

namespace pomeli::engine {
namespace {

// Takes up to `budget` messages; true when the receiver answered closed.
template <class T>
bool drain_into(ChannelReceiver<T>& receiver, std::size_t budget, std::vector<T>& out) {
    // A receiver holding 5 messages with a budget of 2 yields two and returns false, leaving three
    // queued. Spending the budget exactly also returns false, without asking again, so a closed
    // channel is then noticed only by a later call.
    for (std::size_t taken = 0; taken < budget; ++taken) {
        auto message = receiver.try_recv();
        // Busy and empty end the loop here as well, but return false; only closed returns true.
        if (!message)
            return message.error() == TryRecvError::closed;
        out.push_back(std::move(*message));
    }
    return false;
}

} // namespace

EngineBatch drain_worker_link(WorkerLink& link) {
    EngineBatch batch;
    if (link.media)
        drain_into(link.media->replies, drain_budget::media_results, batch.media_results);
    if (link.devices)
        drain_into(link.devices->replies, drain_budget::device_replies, batch.device_replies);
    if (link.commands)
        drain_into(link.commands->replies, drain_budget::command_results, batch.command_results);
    if (link.outbox)
        drain_into(link.outbox->replies, drain_budget::outbox_reports, batch.outbox_reports);
    if (link.history)
        drain_into(link.history->replies, drain_budget::history_updates, batch.history_updates);
    // This is the one drain whose result is kept: a closed reply channel goes unreported, while
    // the end of the session events reaches the caller.
    if (link.events)
        batch.events_closed = drain_into(*link.events, drain_budget::session_events, batch.events);
    return batch;
}

bool park_worker_link(WorkerLink& link, const Waker& waker) {
    bool parked = true;
    const auto park_replies = [&](auto& pair) {
        if (!pair)
            return;
        const ParkOutcome outcome = pair->replies.try_park(waker);
        // The &= keeps an earlier failure without cutting the pass short, so the remaining
        // receivers are still offered the waker.
        parked &= outcome == ParkOutcome::parked || outcome == ParkOutcome::ended;
    };
    park_replies(link.media);
    park_replies(link.devices);
    park_replies(link.commands);
    park_replies(link.outbox);
    park_replies(link.history);
    // Unlike the reply channels, ended counts as not parked here.
    if (link.events)
        parked &= link.events->try_park(waker) == ParkOutcome::parked;
    return parked;
}

} // namespace pomeli::engine
