// Request channels whose serving task is not there (never started, or not part of this build of
// the session): closed, so the window's sends fail at once and it answers them itself, and
// drained, noting whether user work was among what had been queued.
#pragma once

#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/channel_await.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>

namespace pomeli::engine {

// Takes every queued message, destroying each; true when `is_work` said one carried user work.
template <class T, class IsWork>
boost::asio::awaitable<bool> drain_requests(ChannelReceiver<T>& receiver, IsWork is_work) {
    bool dropped_work = false;
    for (;;) {
        auto receive = receiver.recv();
        auto message = co_await std::move(receive);
        if (!message)
            co_return dropped_work;
        dropped_work = is_work(*message) || dropped_work;
    }
}

// Stands in for a session task that serves `receiver`: closes and drains it, and returns the
// task's success flag, false when user work was dropped unanswered.
template <class T, class IsWork>
boost::asio::awaitable<bool> absent_task(ChannelReceiver<T> receiver, IsWork is_work) {
    receiver.close();
    auto draining = drain_requests(receiver, std::move(is_work));
    const bool dropped_work = co_await std::move(draining);
    co_return !dropped_work;
}

} // namespace pomeli::engine
