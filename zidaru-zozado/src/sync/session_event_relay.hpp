// The sync supervisor's road to the window's session event channel, through a thread of its own.
// The worker's one thread also reads and stores the sync's answers, and for a large account one
// answer holds it for a long while; were the supervisor's sends made on that thread, the window's
// channel would run dry meanwhile and the window's passes would find nothing to take. The relay
// takes the supervisor's events, in order, into a bounded queue of its own, and its thread hands
// them on as the window makes room, so the channel stays full while the worker's thread is busy.
#pragma once

#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/session_events.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace pomeli::engine {

class SessionEventRelay {
  public:
    // Starts the thread, which queues at most `capacity` sends (each of one event or of a run
    // of them). `window` stays where it is while the relay lives, and nothing else sends on it
    // meanwhile.
    SessionEventRelay(ChannelSender<SessionEvent>& window, std::size_t capacity);
    SessionEventRelay(const SessionEventRelay&) = delete;
    SessionEventRelay& operator=(const SessionEventRelay&) = delete;
    // Stops the thread without waiting for the window: what is still queued is dropped, as an
    // abandoned send drops its message.
    ~SessionEventRelay();

    // Queues one event, waiting while `capacity` sends are queued; false once the window's end
    // is gone (also for a send that was waiting), and the event is dropped.
    boost::asio::awaitable<bool> send(SessionEvent event);
    // The same for a run of events that go on in this order: one hand-over to the thread for
    // the whole run, where one per event would wake it for each.
    boost::asio::awaitable<bool> send_all(std::vector<SessionEvent> events);

    // Takes no more events and waits until every queued one is in the window's channel, or the
    // window's end is gone.
    boost::asio::awaitable<void> drain();

  private:
    class Wake;

    ChannelSender<SessionEvent>* window_;
    ChannelSender<std::vector<SessionEvent>> events_;
    // Ends, with nothing ever sent on it, when the thread is done.
    ChannelReceiver<bool> finished_;
    std::shared_ptr<Wake> wake_;
    std::thread thread_;
};

} // namespace pomeli::engine
