// Looking rooms up for a request and opening their timelines through the session's cache, over
// a client whose rooms store holds a joined and an invited room.
#include "zidaru-zozado/src/sync/room_timelines.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/sync/sliding_sync_response.hpp"
#include "matrix-client/src/timeline/timeline.hpp"
#include "zidaru-zozado/tests/support/engine_runtime.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace pomeli::engine {
namespace {

using namespace std::string_literals;

// Runs room lookup and timeline opening against a real client that keeps its stores in a temporary
// directory. The fixture's constructor builds the client, then feeds a hand-made sync answer
// through the room store, so the rooms exist without any server having sent them. The tests make
// tickets for those rooms, pass them to lookup_room and hand the room they get to the functions
// that open timelines.
constexpr domain::AccountId account = 2;
constexpr auto joined = "!joined:localhost";
constexpr auto invited = "!invited:localhost";

class RoomTimelines : public ::testing::Test {
  protected:
    RoomTimelines() {
        auto http = mx::HttpClientBuilder().build();
        // EXPECT is used throughout the constructor because the ASSERT macros return from the
        // enclosing function, which a constructor doesn't allow.
        EXPECT_TRUE(http);
        mx::ClientBuilder builder;
        builder.homeserver(*mx::parse_url("https://127.0.0.1:9/"))
            .http_client(*http)
            .sqlite_stores(dir.path(), mx::SecretBuffer::copy_of("a store passphrase"))
            .blocking_executor(engine.runtime().blocking_executor());
        auto built = engine.run(builder.build());
        EXPECT_TRUE(built);
        client = *built;

        mx::SlidingSyncResponse answer;
        answer.pos = "1";
        answer.rooms[joined].initial = true;
        answer.rooms[joined].membership = "join";
        answer.rooms[invited].initial = true;
        answer.rooms[invited].membership = "invite";
        auto& state = *client->stores().state;
        // The answer is applied inside an open transaction, and the commit comes last so that the
        // rooms are written to the store.
        auto transaction = state.begin_transaction();
        EXPECT_TRUE(transaction);
        EXPECT_TRUE(client->rooms()->apply(state, *transaction, answer));
        EXPECT_TRUE(transaction->commit());
    }

    // Each ticket gets its own atomic, so no two cases share state through it.
    RequestTicket ticket(std::string room_id, domain::AccountId owner = account) {
        return RequestTicket{
            {std::move(room_id), owner}, std::make_shared<std::atomic<std::uint8_t>>(0), 0};
    }

    // Members are destroyed in reverse order: the client goes first, then the directory holding
    // its stores, then the engine whose executor it was given.
    test::EngineRuntime engine;
    testing::TempDir dir;
    std::shared_ptr<mx::Client> client;
};

TEST_F(RoomTimelines, OnlyAJoinedRoomOfThisAccountIsFound) {
    struct Case {
        std::string_view name;
        RequestTicket ticket;
        // Empty means that the lookup must succeed.
        std::optional<RoomLookupFailure> want;
    };
    // The second row names a room that is joined, so only the owner, 3 against 2, can cause the
    // refusal. The zero byte row needs the s suffix: a plain literal would end at "!joi".
    const Case cases[] = {
        {"joined", ticket(joined), std::nullopt},
        {"another account's ticket", ticket(joined, account + 1), RoomLookupFailure::wrong_account},
        {"no sigil", ticket("abc"), RoomLookupFailure::wrong_account},
        {"empty", ticket(""), RoomLookupFailure::wrong_account},
        {"a zero byte", ticket("!joi\0ned:localhost"s), RoomLookupFailure::wrong_account},
        {"invited, not joined", ticket(invited), RoomLookupFailure::not_joined},
        {"unknown", ticket("!unknown:localhost"), RoomLookupFailure::not_joined},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto room = lookup_room(*client, c.ticket, account);
        if (!c.want) {
            ASSERT_TRUE(room);
            EXPECT_EQ(room->room_id(), joined);
        } else {
            ASSERT_FALSE(room);
            EXPECT_EQ(room.error(), *c.want);
        }
    }
}

TEST_F(RoomTimelines, ARoomsTimelineIsOpenedOnceAndAThreadsNotYet) {
    auto room = lookup_room(*client, ticket(joined), account);
    ASSERT_TRUE(room);
    TimelineCache cache;
    auto first = engine.run(open_timeline(cache, *room));
    auto again = engine.run(open_timeline(cache, *room));
    ASSERT_TRUE(first && again);
    ASSERT_TRUE(*first);
    // Comparing the raw pointers shows that the second call returned the same object, not an equal
    // one.
    EXPECT_EQ(first->get(), again->get());
    EXPECT_EQ((*first)->room_id(), joined);

    auto thread = engine.run(open_thread_timeline(cache, *room, "$root:localhost"));
    ASSERT_FALSE(thread);
    EXPECT_EQ(thread.error(), OperationFailure::not_found);
    // The single entry is the room's own timeline, which also shows that opening it twice added
    // nothing more.
    EXPECT_EQ(cache.size(), 1u) << "nothing kept for the thread";
}

} // namespace
} // namespace pomeli::engine
