// The relay between the sync supervisor and the window's session event channel, where the
// window's end goes away or the worker stops while events wait in it.
#include "zidaru-zozado/src/sync/session_event_relay.hpp"

#include "zidaru-zozado/tests/support/run_coroutine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

namespace asio = boost::asio;

SessionEvent notify(int n) {
    return session_event::NotifyRoom{"!r" + std::to_string(n), 3};
}

std::string room_of(const SessionEvent& event) {
    return std::get<session_event::NotifyRoom>(event).room_id;
}

// More events than the window's channel, the relay's queue and the one its thread holds: the
// later sends wait, and must end when the window goes rather than wait for good.
TEST(SessionEventRelay, SendsWaitingForRoomFailOnceTheWindowIsGone) {
    auto [window, taken] = make_channel<SessionEvent>(1);
    std::optional<ChannelReceiver<SessionEvent>> window_end(std::move(taken));
    SessionEventRelay relay(window, 1);
    int delivered = 0;
    bool refused = false;
    test::run_coroutine([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // The window goes once the sender below has started waiting, or before.
        asio::post(executor, [&] { window_end.reset(); });
        for (int n = 0; n < 10 && !refused; ++n) {
            auto sending = relay.send(notify(n));
            if (co_await std::move(sending))
                ++delivered;
            else
                refused = true;
        }
        auto draining = relay.drain();
        co_await std::move(draining);
    }());
    EXPECT_TRUE(refused);
    EXPECT_LE(delivered, 3);
}

// A stop ends the relay at once, whatever the window has not taken yet; what it took is in
// order.
TEST(SessionEventRelay, EndingWhileTheWindowTakesNothingDropsTheRest) {
    auto [window, taken] = make_channel<SessionEvent>(2);
    {
        SessionEventRelay relay(window, 4);
        test::run_coroutine([&]() -> asio::awaitable<void> {
            for (int n = 0; n < 5; ++n) {
                auto sending = relay.send(notify(n));
                EXPECT_TRUE(co_await std::move(sending));
            }
        }());
    }
    std::vector<std::string> rooms;
    while (auto event = taken.try_recv())
        rooms.push_back(room_of(*event));
    ASSERT_LE(rooms.size(), 2u);
    for (std::size_t i = 0; i < rooms.size(); ++i)
        EXPECT_EQ(rooms[i], "!r" + std::to_string(i));
}

} // namespace
} // namespace pomeli::engine
