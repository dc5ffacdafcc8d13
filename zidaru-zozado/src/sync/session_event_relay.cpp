// The relay's thread waits on its two channels the way a coroutine's send and receive do, by
// polling and parking a waker, except that its waker wakes a thread instead of posting a poll.
#include "zidaru-zozado/src/sync/session_event_relay.hpp"

// GCC 12 takes the empty error member of an abandoned send's result, a run of events, for one
// that may be uninitialised; it warns where the channel's waits are instantiated.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "zidaru-zozado/src/channel/channel_await.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace pomeli::engine {

class SessionEventRelay::Wake final : public WakeTarget {
  public:
    void wake() override {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        changed_.notify_one();
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_one();
    }

    // Forgets earlier wakes before a poll that may park this waker, so a wake that comes between
    // the poll and the wait is still seen; false once stopped.
    bool arm() {
        std::lock_guard lock(mutex_);
        woken_ = false;
        return !stopped_;
    }

    // Until a wake since the last arm; false once stopped.
    bool wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return woken_ || stopped_; });
        return !stopped_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool woken_ = false;
    bool stopped_ = false;
};

namespace {

using Run = std::vector<SessionEvent>;

// The next queued run of events; none once the queue has ended and is empty, or the relay stops.
template <class WakeT> std::optional<Run> next_run(ChannelReceiver<Run>& queue, WakeT& wake) {
    for (;;) {
        if (!wake->arm())
            break;
        if (auto polled = queue.poll_recv(Waker(wake)))
            return std::move(*polled);
        if (!wake->wait())
            break;
    }
    queue.finish_recv();
    return std::nullopt;
}

// True once the window's channel took the event; false when its end is gone or the relay stops.
template <class WakeT>
bool hand_on(ChannelSender<SessionEvent>& window, SessionEvent event, WakeT& wake) {
    std::optional<SessionEvent> message(std::move(event));
    for (;;) {
        if (!wake->arm())
            break;
        if (auto sent = window.poll_send(message, Waker(wake)))
            return sent->has_value();
        if (!wake->wait())
            break;
    }
    window.finish_send();
    return false;
}

} // namespace

SessionEventRelay::SessionEventRelay(ChannelSender<SessionEvent>& window, std::size_t capacity)
    : window_(&window), wake_(std::make_shared<Wake>()) {
    // The window takes up to half its channel in a pass, in a quick run of receives that never
    // wait; refilled at the end of that run, the channel is full again for the next pass and
    // the thread never holds its lock in the middle of one.
    window.set_refill_mark(window.capacity() / 2);
    auto [events, queue] = make_channel<Run>(capacity);
    auto [finished, finished_rx] = make_channel<bool>(1);
    events_ = std::move(events);
    finished_ = std::move(finished_rx);
    thread_ = std::thread([&window, wake = wake_, queue = std::move(queue),
                           finished = std::move(finished)]() mutable {
        bool open = true;
        while (open)
            if (auto run = next_run(queue, wake)) {
                for (auto& event : *run)
                    if (!hand_on(window, std::move(event), wake)) {
                        // The supervisor learns from its next send, or the one it waits on,
                        // that the window has gone.
                        queue.close();
                        open = false;
                        break;
                    }
            } else {
                open = false;
            }
        // Dropped here, on the way out, so that a drain sees the end only once all is handed on.
        finished = {};
    });
}

SessionEventRelay::~SessionEventRelay() {
    wake_->stop();
    thread_.join();
    window_->set_refill_mark(window_->capacity());
}

boost::asio::awaitable<bool> SessionEventRelay::send(SessionEvent event) {
    Run run;
    run.push_back(std::move(event));
    return send_all(std::move(run));
}

boost::asio::awaitable<bool> SessionEventRelay::send_all(std::vector<SessionEvent> events) {
    // The window may have gone while the queue was empty, which the thread cannot see.
    if (window_->is_closed())
        co_return false;
    if (events.empty())
        co_return true;
    auto sending = events_.send(std::move(events));
    auto sent = co_await std::move(sending);
    co_return sent.has_value();
}

boost::asio::awaitable<void> SessionEventRelay::drain() {
    events_ = {};
    auto finishing = finished_.recv();
    (void)co_await std::move(finishing);
}

} // namespace pomeli::engine
