// Room and membership requests against the fixture homeserver: what each one leaves on the
// server, and the server's refusals as they reach the caller.
#include "matrix-client/src/rooms/room_operations.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/http_client.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using nlohmann::json;

// Every test gets its own server, store directory and logged-in client, since gtest builds the
// fixture anew each time. The helpers read results from the server's own state rather than through
// the client, so a request that only looked successful would show. Nothing here syncs.
class RoomOperationsIt : public ::testing::Test {
  protected:
    RoomOperationsIt() {
        anna = server.register_user("anna", "correct horse");
        auto http = HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        EXPECT_TRUE(http);
        ClientBuilder b;
        b.homeserver(*parse_url(server.base_url() + "/"))
            .http_client(*http)
            .sqlite_stores(dir.path(), SecretBuffer::copy_of("a store passphrase"))
            .blocking_executor(pool.get_executor());
        auto built = testing::run_awaitable(io, b.build());
        EXPECT_TRUE(built);
        client = *built;
        const auto pw = SecretBuffer::copy_of("correct horse");
        EXPECT_TRUE(testing::run_awaitable(
            io, client->login_password(*UserId::parse(anna), pw, "Pomeli (Linux)")));
        // Bruno, Carla and the shared room are put straight into the server's state after the
        // login, so no client request made them.
        server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder builder(state, anna);
            bruno = builder.other_user("bruno", "Bruno Bianchi");
            carla = builder.other_user("carla", "Carla");
            shared = builder.named_room("Condivisa", {bruno, carla});
        });
    }
    // Waits for work still on the pool before any member goes, since the client and its stores in
    // dir are destroyed only after this body.
    ~RoomOperationsIt() override { pool.join(); }

    template <class T> auto run(boost::asio::awaitable<T> work) {
        return testing::run_awaitable(io, std::move(work));
    }
    // The content of a state event on the server, null when it has none.
    json state_of(const std::string& room, const std::string& type, const std::string& key = "") {
        // A default json is null and stays so when the room lacks the event; a room ID the server
        // does not know throws from at() instead.
        json content;
        server.with_state([&](testing::HomeserverState& state) {
            const auto& r = state.data.rooms.at(room);
            if (const auto* event = r.state_event(type, key))
                content = (*event)["content"];
        });
        return content;
    }
    // Reads Anna's m.direct account data as the server holds it, null when she has none, which
    // tells that case apart from an object with empty lists.
    json direct_on_server() {
        json content;
        server.with_state([&](testing::HomeserverState& state) {
            const auto& data = testing::user_data(state, anna).account_data;
            if (const auto found = data.find("m.direct"); found != data.end())
                content = found->second.content;
        });
        return content;
    }

    testing::FixtureHomeserver server;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir dir;
    std::shared_ptr<Client> client;
    std::string anna, bruno, carla, shared;
};

TEST_F(RoomOperationsIt, CreatedRoomsCarryTheirPresetEncryptionAndListing) {
    CreateRoomOptions private_room{.name = "Segreta", .topic = "solo noi"};
    // Encryption is asked for as an initial state event, so the room has it from its creation and
    // no message can precede it.
    private_room.initial_state.push_back(megolm_initial_state());
    const auto made = run(create_room(*client, private_room));
    ASSERT_TRUE(made);
    EXPECT_EQ(state_of(made->str(), "m.room.name")["name"], "Segreta");
    EXPECT_EQ(state_of(made->str(), "m.room.topic")["topic"], "solo noi");
    EXPECT_EQ(state_of(made->str(), "m.room.join_rules")["join_rule"], "invite");
    const json encryption = state_of(made->str(), "m.room.encryption");
    EXPECT_EQ(encryption["algorithm"], "m.megolm.v1.aes-sha2");
    // 604800000 ms is 7 x 24 x 3600 x 1000, one week. Both limits come from
    // megolm_initial_state(), as the test sets neither.
    EXPECT_EQ(encryption["rotation_period_ms"], 604800000);
    EXPECT_EQ(encryption["rotation_period_msgs"], 100);

    const auto open =
        run(create_room(*client, {.name = "Piazza", .preset = "public_chat", .publish = true}));
    ASSERT_TRUE(open);
    EXPECT_TRUE(state_of(open->str(), "m.room.encryption").is_null());
    EXPECT_EQ(state_of(open->str(), "m.room.join_rules")["join_rule"], "public");

    // No search term means no filter. The server now holds the shared room, Segreta and Piazza,
    // and only Piazza was created with publish set.
    const auto listed = run(search_public_rooms(*client, std::nullopt, 20));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u) << "only the published room is listed";
    EXPECT_EQ(listed->front().room_id, open->str());
    EXPECT_EQ(listed->front().name, "Piazza");
    EXPECT_EQ(listed->front().joined_members, 1u);
    const auto filtered = run(search_public_rooms(*client, "nessuna", 20));
    ASSERT_TRUE(filtered);
    EXPECT_TRUE(filtered->empty());
}

// The login left a kept-alive connection; when it dies without an answer, curl would send a
// reused connection's request again on a new one, and the server would make a second room.
TEST_F(RoomOperationsIt, ARoomWhoseAnswerIsLostIsCreatedOnce) {
    const auto rooms_on_server = [&] {
        std::size_t count = 0;
        server.with_state(
            [&](testing::HomeserverState& state) { count = state.data.rooms.size(); });
        return count;
    };
    const auto before = rooms_on_server();
    // The server carries out the createRoom request and then drops the connection; path and method
    // keep the fault off other requests.
    server.add_fault({.fault = testing::fault::DropAfterHandling{},
                      .path = "/_matrix/client/v3/createRoom",
                      .method = "POST"});
    const auto made = run(create_room(*client, {.name = "Una sola"}));
    EXPECT_FALSE(made) << "the answer never came";
    // One more room shows that the request was handled once: +0 would mean it never arrived, +2
    // that it was sent again. A failed create_room therefore does not prove that no room exists.
    EXPECT_EQ(rooms_on_server(), before + 1);

    // Requests that may be seen twice keep using the pooled connection.
    const auto opened = client->http_client()->connection_stats(io).opened;
    ASSERT_TRUE(run(search_public_rooms(*client, std::nullopt, 20)));
    ASSERT_TRUE(run(search_public_rooms(*client, std::nullopt, 20)));
    // The one extra connection allowed leaves room for replacing the dropped one. If both searches
    // opened their own, the count would be opened + 2.
    EXPECT_LE(client->http_client()->connection_stats(io).opened, opened + 1);
}

TEST_F(RoomOperationsIt, DirectChatsAreRecordedAndForgottenInTheAccountsDirectData) {
    // Another device's entry, which the store here has never seen, must survive both edits.
    server.with_state([&](testing::HomeserverState& state) {
        testing::put_account_data(state, anna, "", "m.direct", {{carla, json::array({shared})}});
    });
    const auto chat = run(create_room(
        *client,
        {.preset = "trusted_private_chat", .invite = {*UserId::parse(bruno)}, .is_direct = true}));
    ASSERT_TRUE(chat);
    // Both entries must be there: an edit built from local data alone would write only Bruno's and
    // lose Carla's.
    EXPECT_EQ(direct_on_server(),
              (json{{carla, json::array({shared})}, {bruno, json::array({chat->str()})}}));

    ASSERT_TRUE(run(leave_room(*client, *chat)));
    ASSERT_TRUE(run(forget_room(*client, *chat)));
    // Bruno's key stays with an empty list once his only chat is gone; Carla's is untouched.
    EXPECT_EQ(direct_on_server(), (json{{carla, json::array({shared})}, {bruno, json::array()}}));
}

TEST_F(RoomOperationsIt, JoiningLeavingAndForgetting) {
    std::string invited, public_room;
    server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder builder(state, anna);
        invited = builder.invite_from(bruno, "Invito");
        testing::RoomSpec spec{.creator = bruno, .name = "Aperta", .preset = "public_chat"};
        spec.alias_localpart = "aperta";
        public_room = *testing::create_room(state, spec);
    });
    // Drops the requests of the login, so that the two joins below are requests[0] and
    // requests[1].
    server.clear_requests();
    const auto by_alias = run(join_room(*client, "#aperta:localhost", {}));
    ASSERT_TRUE(by_alias);
    EXPECT_EQ(by_alias->str(), public_room);
    const auto by_id = run(join_room(*client, invited, {*ServerName::parse("localhost")}));
    ASSERT_TRUE(by_id);
    EXPECT_EQ(by_id->str(), invited);
    const auto requests = server.requests();
    // Exactly two requests means that joining by alias makes no separate lookup of the alias.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].query.contains("via")) << "an alias goes without servers";
    EXPECT_EQ(requests[1].query.at("via"), "localhost");

    const auto room = *RoomId::parse(public_room);
    // Anna is still joined, so the server's 400 must reach the caller as an error; after the leave
    // below the same call succeeds.
    const auto still_in = run(forget_room(*client, room));
    ASSERT_FALSE(still_in) << "a joined room cannot be forgotten";
    EXPECT_EQ(still_in.error().http_status, 400);
    ASSERT_TRUE(run(leave_room(*client, room)));
    EXPECT_TRUE(run(forget_room(*client, room)));

    const auto unknown = run(join_room(*client, "#nessuna:localhost", {}));
    ASSERT_FALSE(unknown);
    // The server's own error code is passed on, so a caller can tell an unknown alias from other
    // failures.
    EXPECT_EQ(unknown.error().errcode, "M_NOT_FOUND");
}

TEST_F(RoomOperationsIt, MembersStateAndInvitations) {
    const auto room = *RoomId::parse(shared);
    ASSERT_TRUE(run(invite_user(*client, room, *UserId::parse("@dario:localhost"))));
    const auto members = run(fetch_joined_members(*client, room));
    ASSERT_TRUE(members);
    std::vector<std::string> ids;
    for (const auto& member : *members)
        ids.push_back(member.user_id);
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (std::vector<std::string>{anna, bruno, carla})) << "the invited one is not";
    const auto bruno_entry = std::ranges::find(*members, bruno, &RoomMember::user_id);
    EXPECT_EQ(bruno_entry->display_name, "Bruno Bianchi");

    // An empty topic is a real value: the server must keep an event whose topic is "", which
    // differs from having no topic event at all.
    const auto event = run(send_state_event(*client, room, "m.room.topic", "", {{"topic", ""}}));
    ASSERT_TRUE(event);
    EXPECT_EQ(state_of(shared, "m.room.topic")["topic"], "");

    const auto stranger = run(fetch_joined_members(*client, *RoomId::parse("!nessuna:localhost")));
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().http_status, 404);
}

TEST_F(RoomOperationsIt, TheUserDirectoryFindsPeopleSharingARoom) {
    // The lower-case term finds Bruno through his display name, Bruno Bianchi. One result is below
    // the limit of 10, so limited is false.
    const auto found = run(search_user_directory(*client, "bianchi", 10));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->results.size(), 1u);
    EXPECT_EQ(found->results.front().user_id, bruno);
    EXPECT_EQ(found->results.front().display_name, "Bruno Bianchi");
    EXPECT_FALSE(found->limited);

    // The term is part of the user IDs, so Bruno and Carla both match; a limit of 1 cuts the list
    // and limited reports it.
    const auto capped = run(search_user_directory(*client, "localhost", 1));
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->results.size(), 1u);
    EXPECT_TRUE(capped->limited);
}

} // namespace
} // namespace pomeli::mx
