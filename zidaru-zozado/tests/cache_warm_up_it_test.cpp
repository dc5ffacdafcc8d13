// The cache warm-up against the fixture homeserver: cold rooms are paged back into the event
// cache, a room holding 25 stored events is left as it is while one with 24 is paged back, and a
// stop set before it starts warms nothing.
#include "zidaru-zozado/src/sync/cache_warm_up.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/url.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;

class CacheWarmUpIt : public ::testing::Test {
  protected:
    CacheWarmUpIt() {
        client = test::signed_in_client(engine, server, dir.path());
        EXPECT_TRUE(client->subscribe_event_cache());
        server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, "@anna:localhost");
            rooms = {anna.named_room("Uno", {}, 40), anna.named_room("Due", {}, 40)};
        });
        // The room list's sync brings each room's latest event only: the rooms are cold.
        auto connection = mx::SlidingSyncConnection::open(client, 0ms, 5s);
        EXPECT_TRUE(connection);
        auto round = engine.run((*connection)->sync_once());
        EXPECT_TRUE(round.has_value());
    }

    void warm(WorkerFlag stop) {
        auto body = [](std::shared_ptr<mx::Client> c,
                       WorkerFlag s) -> boost::asio::awaitable<bool> {
            co_await warm_room_caches(std::move(c), std::move(s));
            co_return true;
        };
        EXPECT_TRUE(engine.run(body(client, std::move(stop))));
    }

    std::size_t stored(const std::string& room) {
        auto count = client->event_cache()->stored_event_count(room);
        EXPECT_TRUE(count);
        return count ? *count : 0;
    }

    // The history requests the server had for the room.
    std::size_t history_requests(const std::string& room) const {
        const std::string path =
            "/_matrix/client/v3/rooms/" + mx::percent_encode_component(room) + "/messages";
        const auto requests = server.requests();
        return static_cast<std::size_t>(
            std::ranges::count_if(requests, [&](const auto& r) { return r.path == path; }));
    }

    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    std::vector<std::string> rooms;
};

TEST_F(CacheWarmUpIt, ColdRoomsArePagedBackIntoTheEventCache) {
    for (const auto& room : rooms)
        ASSERT_LT(stored(room), warm_up::warm_events);
    warm(WorkerFlag{});
    for (const auto& room : rooms)
        EXPECT_GE(stored(room), warm_up::warm_events) << room;
}

TEST_F(CacheWarmUpIt, ARoomIsWarmFromTwentyFiveStoredEvents) {
    struct Case {
        std::size_t stored;
        bool paged;
    };
    const Case cases[] = {{24, true}, {25, false}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Brought to the count by paging back from the room's latest event.
        const auto& room = rooms[i];
        const std::size_t have = stored(room);
        ASSERT_LT(have, cases[i].stored);
        auto paged =
            engine.run(client->event_cache()->paginate_backwards(room, cases[i].stored - have));
        ASSERT_TRUE(paged);
        ASSERT_EQ(stored(room), cases[i].stored);
    }
    std::vector<std::size_t> asked;
    for (const auto& room : rooms)
        asked.push_back(history_requests(room));
    warm(WorkerFlag{});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].stored);
        EXPECT_EQ(history_requests(rooms[i]) > asked[i], cases[i].paged);
        EXPECT_EQ(stored(rooms[i]) > cases[i].stored, cases[i].paged);
    }
}

TEST_F(CacheWarmUpIt, AStopSetBeforehandWarmsNothing) {
    WorkerFlag stop;
    stop.set();
    warm(stop);
    for (const auto& room : rooms)
        EXPECT_LT(stored(room), warm_up::warm_events) << room;
}

} // namespace
} // namespace pomeli::engine
