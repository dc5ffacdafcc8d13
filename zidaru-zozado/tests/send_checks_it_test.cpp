// The checks of an outgoing request against a signed-in client's rooms: whose it is, whether
// there is anything to send, and whether the user is joined to the room.
#include "zidaru-zozado/src/outbox/send_checks.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;

// The requests carry this ID and the resolver is given it too, so account + 1 in the cases below
// is a request for somebody else.
constexpr domain::AccountId account = 4;

TEST(ResolveSendRoom, RefusesWhatCannotBeSentInOrder) {
    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    const auto client = test::signed_in_client(engine, server, dir.path());
    ASSERT_TRUE(client);
    std::string joined;
    std::string left;
    // The server makes up the room IDs, so they are carried out of the lambda by reference for the
    // cases to use. Both rooms start out joined by their creator; leaving one gives a room the
    // server knows but the user is no longer in.
    server.with_state([&](testing::HomeserverState& state) {
        const std::string anna = "@anna:" + server.server_name();
        joined = *testing::create_room(state, testing::RoomSpec{.creator = anna});
        left = *testing::create_room(state, testing::RoomSpec{.creator = anna});
        ASSERT_TRUE(testing::leave_room(state, left, anna));
    });
    auto connection = mx::SlidingSyncConnection::open(client, 0ms, 5s);
    ASSERT_TRUE(connection);
    // The rooms were created after the sign-in, so the client learns of them from this sync.
    // Without it the joined room would be as unknown as "!unknown:localhost" and the first case
    // would fail.
    ASSERT_TRUE(engine.run((*connection)->sync_once()));

    const OutboxAttachment file{"nota.txt", {1, 2, 3}, std::nullopt, 0};
    struct Case {
        const char* name;
        OutboxRequest request;
        std::optional<SendFailureKind> want; // nothing: the room is found
    };
    // The second case is wrong in every field at once: foreign account, malformed room ID, empty
    // transaction ID and blank text. Expecting not_this_account there pins that content is judged
    // after ownership. Blank covers Unicode spaces such as U+3000, not just ASCII ones, and an
    // attachment makes blank text acceptable. An empty transaction ID counts as nothing to send
    // even when there is text.
    const Case cases[] = {
        {"a text to a joined room",
         {{joined, account}, "t1", "ciao", {}, std::nullopt},
         std::nullopt},
        {"another account's, before anything else",
         {{"bad", account + 1}, "", " ", {}, std::nullopt},
         SendFailureKind::not_this_account},
        {"blank text",
         {{joined, account}, "t2", " \n\u3000", {}, std::nullopt},
         SendFailureKind::nothing_to_send},
        {"blank text with a file", {{joined, account}, "t3", " \n", {}, file}, std::nullopt},
        {"no transaction ID",
         {{joined, account}, "", "ciao", {}, std::nullopt},
         SendFailureKind::nothing_to_send},
        {"not a room ID",
         {{"#alias:localhost", account}, "t4", "ciao", {}, std::nullopt},
         SendFailureKind::not_this_account},
        {"a room the client does not know",
         {{"!unknown:localhost", account}, "t5", "ciao", {}, std::nullopt},
         SendFailureKind::room_unavailable},
        {"a room the user left",
         {{left, account}, "t6", "ciao", {}, std::nullopt},
         SendFailureKind::room_unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto resolved = resolve_send_room(*client, account, c.request);
        if (!c.want) {
            // The streamed part is evaluated just when the assertion fails, so error() is not read
            // from a result that holds a room.
            ASSERT_TRUE(resolved) << static_cast<int>(resolved.error());
            EXPECT_EQ(resolved->info().room_id, c.request.room.room_id);
        } else {
            ASSERT_FALSE(resolved);
            EXPECT_EQ(resolved.error(), *c.want);
        }
    }
    client->shut_down();
}

} // namespace
} // namespace pomeli::engine
