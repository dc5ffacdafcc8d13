// The room-sync loop against the fixture homeserver: pages of a synced room's history, the
// failures a request can meet, cancelled requests that get no answer, and the loop's end.
#include "zidaru-zozado/src/sync/live_history.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "zidaru-zozado/src/worker/task.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;

// One request below uses account + 1, that is 4, to stand for an account the loop does not serve.
constexpr domain::AccountId account = 3;

// Rooms are built on the server and one sync brings them to the client before a test begins. The
// test then starts the loop, sends requests through one channel and reads answers from the other.
// No sync runs after that, so the pages rest on what the first one brought and what the loop
// fetches itself.
class LiveHistoryIt : public ::testing::Test {
  protected:
    LiveHistoryIt() {
        client = test::signed_in_client(engine, server, dir.path());
        // Comes before the sync, so that the event cache is already listening when the room's
        // events arrive.
        EXPECT_TRUE(client->subscribe_event_cache());
        server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, "@anna:localhost");
            bruno = anna.other_user("bruno", "Bruno");
            // Six messages, "Messaggio 1" to "Messaggio 6", which the first test counts back from
            // the end of the page.
            room = anna.named_room("Gita", {bruno}, 6);
            other_room = anna.named_room("Altro", {}, 1);
            invite = anna.invite_from(bruno, "Invito");
        });
        // Only this room is subscribed. The invitation is never accepted, which makes it the room
        // the account has not joined.
        sync(room);
    }

    // One sync that holds the room open, so its recent events reach its timeline.
    void sync(const std::string& subscribed) {
        auto connection = mx::SlidingSyncConnection::open(client, 0ms, 5s);
        ASSERT_TRUE(connection);
        (*connection)->subscribe(subscribed);
        auto round = engine.run((*connection)->sync_once());
        ASSERT_TRUE(round.has_value());
    }

    // May be called again in the same test: each call makes new channels and a new timeline cache,
    // and replaces the fixture's ends and the loop's handle.
    void start() {
        auto [requests_tx, requests_rx] = make_channel<LiveHistoryRequest>(8);
        auto [updates_tx, updates_rx] = make_channel<LiveHistoryUpdate>(8);
        requests = std::move(requests_tx);
        updates = std::move(updates_rx);
        loop = spawn_task(engine.io().get_executor(),
                          room_sync_loop({.client = client,
                                          .timelines = std::make_shared<TimelineCache>(),
                                          .account_id = account,
                                          .live_history = live_history,
                                          .requests = std::move(requests_rx),
                                          .updates = std::move(updates_tx)}));
    }

    // Each request gets its own cancel flag and the next number, so an answer can be matched to
    // it. Without an anchor it asks for the newest page.
    LiveHistoryRequest request(std::string room_id, std::optional<std::string> anchor = {},
                               domain::AccountId owner = account) {
        return LiveHistoryRequest{RequestTicket{{std::move(room_id), owner},
                                                std::make_shared<std::atomic<std::uint8_t>>(0),
                                                ++number},
                                  std::move(anchor), false};
    }

    // Takes at most one update and leaves later ones in the channel. Gives nullopt when the bound
    // passes, which is also how a test shows that no answer came.
    std::optional<LiveHistoryUpdate> next_update(std::chrono::seconds bound = 20s) {
        std::optional<LiveHistoryUpdate> got;
        engine.pump_until(
            [&] {
                if (auto u = updates.try_recv())
                    got = std::move(*u);
                return got.has_value();
            },
            bound);
        return got;
    }

    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    std::string bruno, room, other_room, invite;
    // Given to the loop in start() and read back by the first test, which expects to see here what
    // the loop has set.
    LiveHistoryFlag live_history;
    std::uint64_t number = 0;
    ChannelSender<LiveHistoryRequest> requests;
    ChannelReceiver<LiveHistoryUpdate> updates;
    JoinHandle<void> loop;
};

TEST_F(LiveHistoryIt, TheFirstPageHoldsTheRoomsNewestRowsOldestFirst) {
    start();
    auto first = request(room);
    first.room_selected = true;
    // Kept before the request is moved away. The check compares pointers and not values, since the
    // window cancels through this one object.
    const auto cancel = first.ticket.cancel;
    ASSERT_TRUE(requests.try_send(std::move(first)));
    const auto update = next_update();
    ASSERT_TRUE(update);
    EXPECT_TRUE(update->ticket.cancel == cancel) << "the very flag object comes back";
    EXPECT_EQ(update->ticket.key.room_id, room);
    ASSERT_TRUE(update->page);
    const auto& rows = update->page->rows;
    // The page may hold other rows before the messages, so positions are counted from the end:
    // with 8 rows, index 7 is "Messaggio 6" and index 2 is "Messaggio 1".
    ASSERT_GE(rows.size(), 6u);
    EXPECT_LE(rows.size(), history_page_rows);
    EXPECT_EQ(rows.back().text, "Messaggio 6");
    EXPECT_EQ(rows[rows.size() - 6].text, "Messaggio 1");
    EXPECT_EQ(rows.back().sender.display_name, "Bruno");
    EXPECT_TRUE(rows[rows.size() - 2].is_own);
    EXPECT_TRUE(live_history.is_set()) << "selecting a room is noted for the sync";
}

// The requests go one at a time to the same loop, so each answer after the first also shows that
// the loop outlived the case before.
TEST_F(LiveHistoryIt, RequestsThatCannotBeServedGetAnAnswerWithoutAPage) {
    struct Case {
        std::string_view name;
        LiveHistoryRequest request;
    };
    start();
    const Case cases[] = {
        {"another account's request", request(room, {}, account + 1)},
        {"a malformed room ID", request("room:localhost")},
        {"a room the account has not joined", request(invite)},
        {"a room nobody knows", request("!nobody:localhost")},
        {"an anchor the rows do not hold", request(room, "$absent:localhost")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The request is moved into the channel, so a copy is sent and the case keeps its ticket
        // number for the comparison.
        LiveHistoryRequest sent = c.request;
        ASSERT_TRUE(requests.try_send(std::move(sent)));
        const auto update = next_update();
        ASSERT_TRUE(update);
        EXPECT_EQ(update->ticket.number, c.request.ticket.number);
        EXPECT_FALSE(update->page);
    }
}

TEST_F(LiveHistoryIt, ACancelledRequestIsNeverAnsweredAndTheNextIsServed) {
    auto cancelled = request(room);
    // Cancelled before the loop even starts, so the outcome does not depend on timing.
    cancelled.ticket.cancel->store(1);
    auto next = request(room);
    const auto next_number = next.ticket.number;
    start();
    ASSERT_TRUE(requests.try_send(std::move(cancelled)));
    ASSERT_TRUE(requests.try_send(std::move(next)));
    const auto update = next_update();
    ASSERT_TRUE(update);
    // The cancelled request has number 1 and was sent first, yet the first answer carries number
    // 2. The one-second wait below then shows that no late answer follows.
    EXPECT_EQ(update->ticket.number, next_number);
    EXPECT_FALSE(next_update(1s));
}

TEST_F(LiveHistoryIt, TheLoopEndsWhenTheWindowDropsEitherEnd) {
    start();
    // Assigning an empty sender drops the window's end, and the loop's receiver finds its channel
    // closed.
    requests = {};
    EXPECT_TRUE(engine.pump_until([&] { return loop.finished(); }, 10s));

    start();
    updates = {};
    // With the receiver of updates gone, this request gives the loop an answer it cannot deliver,
    // and that must end it.
    ASSERT_TRUE(requests.try_send(request(room)));
    EXPECT_TRUE(engine.pump_until([&] { return loop.finished(); }, 10s));
    EXPECT_TRUE(requests.is_closed()) << "later requests are refused at once";
}

} // namespace
} // namespace pomeli::engine
