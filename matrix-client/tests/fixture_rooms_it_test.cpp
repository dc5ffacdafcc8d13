// The fixture homeserver's room endpoints over real HTTPS: creating rooms with what each preset
// and option writes, state, sending with transaction IDs, joining, leaving and inviting, and
// the errors a client meets on each.
#include "testing/homeserver/fixture_homeserver.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Requests go out as Alice, who creates the rooms, and Bob, whose rights change as he is invited,
// joins and leaves. Results are mostly read back through the state endpoint, so a write is judged
// by what a client sees afterwards. Where a response cannot show enough, such as how many events a
// repeated send stored, the test looks into the server's state. Steps inside a test build on each
// other: a refusal is often checked just before the change that lifts it.
const std::string v3 = "/_matrix/client/v3";

// The answer must be a JSON object, even on errors, because value() throws on any other type. The
// body is printed with a failure to show what the server said instead.
void expect_error(const Reply& reply, long status, std::string_view errcode) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.json_body().value("errcode", ""), errcode) << reply.body;
}

// With the default key the path ends in a slash after the type. The shorter form without that
// slash is requested separately in the state test.
std::string state_path(const std::string& room_id, const std::string& type,
                       const std::string& key = "") {
    return v3 + "/rooms/" + segment(room_id) + "/state/" + segment(type) + "/" + segment(key);
}

class FixtureRoomsTest : public ::testing::Test {
  protected:
    // Declared first because both clients are constructed from it and must be gone before it is
    // destroyed.
    FixtureHomeserver server;
    UserClient alice{server, "alice"};
    UserClient bob{server, "bob"};
};

TEST_F(FixtureRoomsTest, PresetsWriteTheirJoinRulesAndTheRoomItsNameAndTopic) {
    struct Case {
        const char* preset;
        const char* join_rule;
        const char* guest_access;
    };
    // Each element names Case explicitly, since a braced list in a range-based for needs elements
    // of one known type.
    for (const auto& c : {Case{"private_chat", "invite", "can_join"},
                          Case{"trusted_private_chat", "invite", "can_join"},
                          Case{"public_chat", "public", "forbidden"}}) {
        SCOPED_TRACE(c.preset);
        // The version is pinned so that the read-back below checks the requested value and not the
        // server's default.
        const auto room_id = alice.create_room({{"preset", c.preset},
                                                {"name", "Orto"},
                                                {"topic", "Pomodori"},
                                                {"room_version", "11"}});
        // Every path below is built from this ID, so an empty one would make the remaining checks
        // meaningless.
        ASSERT_FALSE(room_id.empty());
        EXPECT_EQ(alice.get(state_path(room_id, "m.room.join_rules")).json_body()["join_rule"],
                  c.join_rule);
        EXPECT_EQ(alice.get(state_path(room_id, "m.room.guest_access")).json_body()["guest_access"],
                  c.guest_access);
        // The whole content is compared, so an extra key fails too. The additional parentheses
        // keep the macro from splitting its arguments at the comma inside the braces.
        EXPECT_EQ(alice.get(state_path(room_id, "m.room.name")).json_body(),
                  (json{{"name", "Orto"}}));
        EXPECT_EQ(alice.get(state_path(room_id, "m.room.topic")).json_body(),
                  (json{{"topic", "Pomodori"}}));
        EXPECT_EQ(alice.get(state_path(room_id, "m.room.create")).json_body()["room_version"],
                  "11");
        // Membership state is keyed by user ID. The creator has to be joined without a join
        // request of her own.
        EXPECT_EQ(alice.get(state_path(room_id, "m.room.member", alice.user_id()))
                      .json_body()["membership"],
                  "join");
        const auto levels = alice.get(state_path(room_id, "m.room.power_levels")).json_body();
        // The creator's power level of 100 must not depend on the preset.
        EXPECT_EQ(levels["users"][alice.user_id()], 100);
    }
}

TEST_F(FixtureRoomsTest, CreateRoomMakesSpacesEncryptedRoomsAndDirectInvites) {
    // The type is passed in creation_content and must turn up in the content of the create event
    // itself.
    const auto space = alice.create_room({{"creation_content", {{"type", "m.space"}}}});
    EXPECT_EQ(alice.get(state_path(space, "m.room.create")).json_body()["type"], "m.space");

    // Bob is invited and encryption is set in the same request. initial_state is an array, here of
    // one event with type, state key and content.
    const auto dm = alice.create_room({{"preset", "trusted_private_chat"},
                                       {"is_direct", true},
                                       {"invite", {bob.user_id()}},
                                       {"initial_state",
                                        {{{"type", "m.room.encryption"},
                                          {"state_key", ""},
                                          {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}}}});
    ASSERT_FALSE(dm.empty());
    EXPECT_EQ(alice.get(state_path(dm, "m.room.encryption")).json_body()["algorithm"],
              "m.megolm.v1.aes-sha2");
    // The invitation is Bob's member event, and is_direct has to be copied from the request into
    // its content.
    const auto invite = alice.get(state_path(dm, "m.room.member", bob.user_id())).json_body();
    EXPECT_EQ(invite["membership"], "invite");
    EXPECT_EQ(invite["is_direct"], true);
    // The trusted preset makes the invitee an administrator too.
    EXPECT_EQ(alice.get(state_path(dm, "m.room.power_levels")).json_body()["users"][bob.user_id()],
              100);
    // A version before 11 names its creator in the create event.
    const auto old = alice.create_room({{"room_version", "9"}});
    EXPECT_EQ(alice.get(state_path(old, "m.room.create")).json_body()["creator"], alice.user_id());
}

TEST_F(FixtureRoomsTest, CreateRoomRefusesMalformedRequests) {
    struct Case {
        const char* name;
        // Kept as text, not as a json value, because a case such as "{" cannot be expressed as
        // one.
        std::string body;
        long status;
        const char* errcode;
    };
    // The cases separate three kinds of failure: text that does not parse, JSON of the wrong
    // shape, and a right shape with an unusable value. "@bob:localhost" is a proper user ID but
    // not a list, so it is M_BAD_JSON; ["bob"] is a list without a proper ID, so it is
    // M_INVALID_PARAM.
    const Case cases[] = {
        {"not JSON", "{", 400, "M_NOT_JSON"},
        {"not an object", "[]", 400, "M_BAD_JSON"},
        {"name of the wrong type", R"({"name": 5})", 400, "M_BAD_JSON"},
        {"invite not a list", R"({"invite": "@bob:localhost"})", 400, "M_BAD_JSON"},
        {"invite of no user ID", R"({"invite": ["bob"]})", 400, "M_INVALID_PARAM"},
        {"unknown preset", R"({"preset": "secret"})", 400, "M_INVALID_PARAM"},
        {"unknown room version", R"({"room_version": "99"})", 400, "M_UNSUPPORTED_ROOM_VERSION"},
        {"malformed initial state", R"({"initial_state": [{"type": "m.room.topic"}]})", 400,
         "M_BAD_JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Goes through call, which takes the body as raw text.
        expect_error(alice.call({.method = "POST", .path = v3 + "/createRoom", .body = c.body}),
                     c.status, c.errcode);
    }
    // An empty object is a body without mistakes, so the unknown token is the only thing left to
    // refuse.
    expect_error(
        alice.call(
            {.method = "POST", .path = v3 + "/createRoom", .body = "{}", .access_token = "nobody"}),
        401, "M_UNKNOWN_TOKEN");

    // The alias must really be taken first, otherwise the refusal after it would prove nothing.
    ASSERT_FALSE(alice.create_room({{"room_alias_name", "orto"}}).empty());
    expect_error(alice.post(v3 + "/createRoom", {{"room_alias_name", "orto"}}), 400,
                 "M_ROOM_IN_USE");
}

TEST_F(FixtureRoomsTest, ASendWhoseAnswerIsLostIsKeptAndItsRetryFindsIt) {
    const auto room_id = alice.create_room(json::object());
    // The last segment is the transaction ID. Both sends use this same path, and that is what
    // makes the second one a retry.
    const auto path = v3 + "/rooms/" + segment(room_id) + "/send/m.room.message/lost1";
    // Every time: a client may send again at once on a fresh connection when a reused one died.
    server.add_fault({.fault = fault::DropAfterHandling{},
                      .path = path,
                      .method = "PUT",
                      .times = std::nullopt});
    const auto lost = alice.put(path, {{"msgtype", "m.text"}, {"body", "ciao"}});
    // Status 0 stands for a request that got no HTTP response, as opposed to an error answer from
    // the server.
    EXPECT_EQ(lost.status, 0) << "no answer reaches the client";
    // The fault has no limit on its uses, so without this the retry would lose its answer as well.
    server.clear_faults();

    const auto again = alice.put(path, {{"msgtype", "m.text"}, {"body", "ciao"}});
    ASSERT_EQ(again.status, 200) << again.body;
    // The client sees only an event ID, so the number of stored messages has to be counted in the
    // server's state.
    server.with_state([&](HomeserverState& state) {
        std::vector<std::string> messages;
        for (const auto& stored : state.data.rooms.at(room_id).events)
            if (stored.event["type"] == "m.room.message")
                messages.push_back(stored.event["event_id"].get<std::string>());
        // Fatal, because front() on an empty vector is undefined.
        ASSERT_EQ(messages.size(), 1u) << "the lost answer's event was kept, once";
        // The retry must name the stored event, not a new ID that belongs to nothing in the room.
        EXPECT_EQ(messages.front(), again.json_body()["event_id"]);
    });
}

TEST_F(FixtureRoomsTest, SendingAgainWithTheSameTransactionMakesNoSecondEvent) {
    const auto room_id = alice.create_room(json::object());
    const auto path = v3 + "/rooms/" + segment(room_id) + "/send/m.room.message/t1";
    const json content = {{"msgtype", "m.text"}, {"body", "ciao"}};
    const auto first = alice.put(path, content).json_body();
    const auto again = alice.put(path, content).json_body();
    // Fatal, since the const lookups of event_id below need the key to exist.
    ASSERT_TRUE(first.contains("event_id")) << first;
    EXPECT_EQ(first["event_id"], again["event_id"]);

    // The same transaction ID from another device is another message.
    UserClient laptop(server, "alice", "LAPTOP");
    // User, path and content are the same as before; only the device differs, so the transaction
    // ID must be remembered per device.
    const auto other = laptop.put(path, content).json_body();
    EXPECT_NE(other["event_id"], first["event_id"]);

    server.with_state([&](HomeserverState& state) {
        const auto& room = state.data.rooms.at(room_id);
        std::size_t messages = 0;
        // Starting at 0 means the first event already needs a stream position of at least 1.
        std::uint64_t last_stream = 0;
        for (const auto& stored : room.events) {
            // Strictly greater, so two events of a room may not share a position.
            EXPECT_GT(stored.stream, last_stream) << "stream order grows within a room";
            last_stream = stored.stream;
            const auto& event = stored.event;
            EXPECT_TRUE(event["event_id"].is_string());
            EXPECT_TRUE(event["origin_server_ts"].is_number_integer());
            EXPECT_TRUE(event["unsigned"].is_object());
            // The comparison adds 1 for a message and 0 for the room's other events.
            messages += event["type"] == "m.room.message";
        }
        // Three sends but two messages: the repeated one from the first device counts once, the
        // laptop's counts for itself.
        EXPECT_EQ(messages, 2u);
        // The laptop's message is the last event stored so far, so the room's bump_stamp must
        // equal that event's stream position.
        EXPECT_EQ(room.bump_stamp, last_stream) << "a message is activity";
    });

    // Bob is not in the room. The transaction ID Alice used there gives him no access to her
    // answer.
    expect_error(bob.put(path, content), 403, "M_FORBIDDEN");
    expect_error(
        alice.put(v3 + "/rooms/" + segment("!nowhere:localhost") + "/send/m.room.message/t9",
                  content),
        404, "M_NOT_FOUND");
    // "[1]" parses but is not an object. The added "x" makes a new transaction, t1x, so the answer
    // remembered for t1 cannot hide the refusal.
    expect_error(alice.call({.method = "PUT", .path = path + "x", .body = "[1]"}), 400,
                 "M_BAD_JSON");
}

TEST_F(FixtureRoomsTest, StateNeedsMembershipAndPowerAndReadsBack) {
    const auto room_id = alice.create_room({{"preset", "public_chat"}});
    const json topic = {{"topic", "Semina"}};

    // The same request is refused twice for different reasons: here because Bob is not in the
    // room, and after the join because he lacks the power.
    expect_error(bob.put(state_path(room_id, "m.room.topic"), topic), 403, "M_FORBIDDEN");
    ASSERT_EQ(bob.post(v3 + "/rooms/" + segment(room_id) + "/join", json::object()).status, 200);
    // Joined, but without the power a state event needs by default.
    expect_error(bob.put(state_path(room_id, "m.room.topic"), topic), 403, "M_FORBIDDEN");

    const auto written = alice.put(state_path(room_id, "m.room.topic"), topic);
    ASSERT_EQ(written.status, 200) << written.body;
    EXPECT_TRUE(written.json_body()["event_id"].is_string());
    // Reading needs only membership, so Bob sees the topic he was not allowed to set.
    EXPECT_EQ(bob.get(state_path(room_id, "m.room.topic")).json_body(), topic);
    // The state key left out of the path is the empty one.
    EXPECT_EQ(bob.get(v3 + "/rooms/" + segment(room_id) + "/state/m.room.topic").json_body(),
              topic);
    // An unfamiliar event type with a state key that is not empty must be stored and read back
    // like the known ones.
    const auto custom = alice.put(state_path(room_id, "org.example.note", "k"), {{"n", 1}});
    EXPECT_EQ(custom.status, 200);
    EXPECT_EQ(alice.get(state_path(room_id, "org.example.note", "k")).json_body(),
              (json{{"n", 1}}));

    const auto all = bob.get(v3 + "/rooms/" + segment(room_id) + "/state").json_body();
    ASSERT_TRUE(all.is_array());
    // The order of the full state is not relied on, so the topic is searched for by type and
    // content together.
    bool found_topic = false;
    for (const auto& event : all)
        found_topic = found_topic || (event["type"] == "m.room.topic" && event["content"] == topic);
    EXPECT_TRUE(found_topic);

    // A member asking for state that was never set gets 404, while Carol, who is outside the room,
    // gets 403 even for a topic that exists.
    expect_error(alice.get(state_path(room_id, "m.room.avatar")), 404, "M_NOT_FOUND");
    expect_error(alice.get(state_path("!nowhere:localhost", "m.room.name")), 404, "M_NOT_FOUND");
    UserClient carol(server, "carol");
    expect_error(carol.get(state_path(room_id, "m.room.topic")), 403, "M_FORBIDDEN");
    // Alice has the power to set the topic, so the refusal can only come from the body.
    expect_error(
        alice.call(
            {.method = "PUT", .path = state_path(room_id, "m.room.topic"), .body = "not json"}),
        400, "M_NOT_JSON");
}

TEST_F(FixtureRoomsTest, MembershipFollowsInvitesJoinRulesAndLeaving) {
    // No preset is given, and the refused join below shows that such a room is open by invitation
    // only. The alias is used later to join by name.
    const auto room_id = alice.create_room({{"room_alias_name", "cucina"}});
    const auto room = v3 + "/rooms/" + segment(room_id);

    expect_error(bob.post(v3 + "/join/" + segment(room_id), json::object()), 403, "M_FORBIDDEN");
    // Bob is not in the room himself, so he may not invite; the target is not what decides it.
    expect_error(bob.post(room + "/invite", {{"user_id", alice.user_id()}}), 403, "M_FORBIDDEN");
    expect_error(alice.post(room + "/invite", json::object()), 400, "M_MISSING_PARAM");
    expect_error(alice.post(room + "/invite", {{"user_id", "bob"}}), 400, "M_INVALID_PARAM");
    // Alice is already joined, and a joined user cannot be invited again.
    expect_error(alice.post(room + "/invite", {{"user_id", alice.user_id()}}), 403, "M_FORBIDDEN");

    ASSERT_EQ(alice.post(room + "/invite", {{"user_id", bob.user_id()}}).status, 200);
    // The local name "cucina" from the creation request becomes the full alias
    // "#cucina:localhost". Joining by alias must use the invite and answer with the room's ID.
    const auto joined = bob.post(v3 + "/join/" + segment("#cucina:localhost"), json::object());
    ASSERT_EQ(joined.status, 200) << joined.body;
    EXPECT_EQ(joined.json_body()["room_id"], room_id);
    EXPECT_EQ(
        alice.get(state_path(room_id, "m.room.member", bob.user_id())).json_body()["membership"],
        "join");

    ASSERT_EQ(bob.post(room + "/leave", json::object()).status, 200);
    EXPECT_EQ(
        alice.get(state_path(room_id, "m.room.member", bob.user_id())).json_body()["membership"],
        "leave");
    // After the first leave there is no membership left to give up. The invite was used up by
    // joining, so it does not let him back in either.
    expect_error(bob.post(room + "/leave", json::object()), 403, "M_FORBIDDEN");
    // Left, and no longer invited: the room is closed to him again.
    expect_error(bob.post(room + "/join", json::object()), 403, "M_FORBIDDEN");

    // An alias that names no room is 404, unlike a room that exists but is closed to Bob, which is
    // 403.
    expect_error(bob.post(v3 + "/join/" + segment("#nessuna:localhost"), json::object()), 404,
                 "M_NOT_FOUND");
    expect_error(bob.post(v3 + "/rooms/" + segment("!nowhere:localhost") + "/join", json::object()),
                 404, "M_NOT_FOUND");

    // A public room lets anyone in; an invite rejected by leaving ends the invite.
    const auto open = alice.create_room({{"preset", "public_chat"}});
    EXPECT_EQ(bob.post(v3 + "/rooms/" + segment(open) + "/join", json::object()).status, 200);
    const auto declined = alice.create_room({{"invite", {bob.user_id()}}});
    // Bob never joined this room: leaving from the invited state is accepted and ends in the same
    // "leave" membership as leaving after a join.
    EXPECT_EQ(bob.post(v3 + "/rooms/" + segment(declined) + "/leave", json::object()).status, 200);
    EXPECT_EQ(
        alice.get(state_path(declined, "m.room.member", bob.user_id())).json_body()["membership"],
        "leave");
}

} // namespace
} // namespace pomeli::testing
