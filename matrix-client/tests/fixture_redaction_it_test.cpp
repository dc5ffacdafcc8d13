// The fixture homeserver's redactions over real HTTPS: what each room version keeps of a
// redacted event, the redaction event's own shape, transaction IDs, power levels, redactions
// sent as plain events, and redactions reaching other members live.
#include "testing/homeserver/fixture_homeserver.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// The tests create rooms of chosen versions, redact events in them, and read the results back as a
// client would. Targets are either sent by a client or, where a client request might be refused,
// written into the server's state through append(). redact() uses the redaction endpoint and
// event() fetches one event as a given user, which matters because some fields differ between
// devices. Transaction IDs are picked with care throughout: reusing one for the same request must
// repeat the old answer, so a request meant to be new needs its own.
const std::string v3 = "/_matrix/client/v3";

void expect_error(const Reply& reply, long status, std::string_view errcode) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.json_body().value("errcode", ""), errcode) << reply.body;
}

class FixtureRedactionTest : public ::testing::Test {
  protected:
    std::string room_path(const std::string& room_id) { return v3 + "/rooms/" + segment(room_id); }

    json event(UserClient& user, const std::string& room_id, const std::string& event_id) {
        const auto reply = user.get(room_path(room_id) + "/event/" + segment(event_id));
        // The check isn't fatal, so after a failure the caller goes on with the error object in
        // place of an event.
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json_body();
    }

    Reply redact(UserClient& user, const std::string& room_id, const std::string& event_id,
                 const std::string& txn, const json& body = json::object()) {
        // `txn` goes into the path as it is, unlike the room and event IDs, so it must hold only
        // characters that are valid there. The default body is an empty object, which gives no
        // reason.
        return user.put(room_path(room_id) + "/redact/" + segment(event_id) + "/" + txn, body);
    }

    // Appends an event as the room's creator, without the checks a client request meets.
    std::string append(const std::string& room_id, const std::string& type, const json& content,
                       std::optional<std::string> state_key = std::nullopt) {
        std::string id;
        server.with_state([&](HomeserverState& state) {
            // A missing state_key makes a plain event, while "" makes a state event with an empty
            // key, so the two can't be swapped. The room must exist, or at() throws.
            id = append_event(state, state.data.rooms.at(room_id), alice.user_id(), type, content,
                              state_key);
        });
        return id;
    }

    // The clients are given the server, so it has to be declared first: it's built before them and
    // destroyed after them.
    FixtureHomeserver server;
    UserClient alice{server, "alice"};
    UserClient bob{server, "bob"};
};

TEST_F(FixtureRedactionTest, EachRoomVersionKeepsItsOwnKeys) {
    // Kept apart because it appears twice: inside the full membership content, and alone in what
    // version 11 keeps of the invite.
    const json signed_invite = {{"mxid", "@carol:localhost"}, {"token", "t"}, {"signatures", {}}};
    // Holds keys that every version drops, such as displayname, beside those that only newer
    // versions keep. One content can so serve all the membership cases.
    const json member = {
        {"membership", "join"},
        {"displayname", "Alice"},
        {"avatar_url", "mxc://localhost/a"},
        {"join_authorised_via_users_server", "@alice:localhost"},
        {"third_party_invite", {{"display_name", "c..."}, {"signed", signed_invite}}}};
    // Two keys here test the edges: `invite` survives only from version 11, and `notifications` in
    // neither version tested.
    const json levels = {{"users", {{"@alice:localhost", 100}}},
                         {"users_default", 0},
                         {"events", json::object()},
                         {"events_default", 0},
                         {"state_default", 50},
                         {"ban", 50},
                         {"kick", 50},
                         {"redact", 50},
                         {"invite", 0},
                         {"notifications", {{"room", 50}}}};
    const json rules = {{"join_rule", "restricted"},
                        {"allow", {{{"type", "m.room_membership"}, {"room_id", "!a:localhost"}}}}};
    // `kept` is the entire content expected after the redaction. A null `content` stands for the
    // create event the room already has, so nothing is appended for it.
    struct Case {
        const char* name;
        const char* version;
        const char* type;
        std::optional<std::string> state_key;
        json content;
        json kept;
    };
    // The versions sit on both sides of each change: 8 and 9 for the authorising user, 10 and 11
    // for the invite level, 7 and 8 for the allow list, 5 and 6 for aliases. Each pair sends the
    // same content and differs only in what is kept.
    const Case cases[] = {
        {"member before 9", "8", "m.room.member", "@x:localhost", member, {{"membership", "join"}}},
        {"member from 9",
         "9",
         "m.room.member",
         "@x:localhost",
         member,
         {{"membership", "join"}, {"join_authorised_via_users_server", "@alice:localhost"}}},
        {"member from 11",
         "11",
         "m.room.member",
         "@x:localhost",
         member,
         {{"membership", "join"},
          {"join_authorised_via_users_server", "@alice:localhost"},
          {"third_party_invite", {{"signed", signed_invite}}}}},
        {"power levels before 11",
         "10",
         "m.room.power_levels",
         "",
         levels,
         {{"users", {{"@alice:localhost", 100}}},
          {"users_default", 0},
          {"events", json::object()},
          {"events_default", 0},
          {"state_default", 50},
          {"ban", 50},
          {"kick", 50},
          {"redact", 50}}},
        {"power levels from 11",
         "11",
         "m.room.power_levels",
         "",
         levels,
         {{"users", {{"@alice:localhost", 100}}},
          {"users_default", 0},
          {"events", json::object()},
          {"events_default", 0},
          {"state_default", 50},
          {"ban", 50},
          {"kick", 50},
          {"redact", 50},
          {"invite", 0}}},
        {"join rules before 8", "7", "m.room.join_rules", "", rules, {{"join_rule", "restricted"}}},
        {"join rules from 8", "8", "m.room.join_rules", "", rules, rules},
        // The room's own create event: its creator before 11, everything from 11 on.
        {"create before 11", "10", "m.room.create", "", nullptr, {{"creator", "@alice:localhost"}}},
        {"create from 11", "11", "m.room.create", "", nullptr, {{"room_version", "11"}}},
        {"aliases up to 5",
         "5",
         "m.room.aliases",
         "localhost",
         {{"aliases", {"#a:localhost"}}},
         {{"aliases", {"#a:localhost"}}}},
        {"aliases from 6",
         "6",
         "m.room.aliases",
         "localhost",
         {{"aliases", {"#a:localhost"}}},
         json::object()},
        {"history visibility",
         "1",
         "m.room.history_visibility",
         "",
         {{"history_visibility", "joined"}, {"extra", 1}},
         {{"history_visibility", "joined"}}},
        {"topic", "11", "m.room.topic", "", {{"topic", "Segreto"}}, json::object()},
        {"message",
         "11",
         "m.room.message",
         std::nullopt,
         {{"msgtype", "m.text"}, {"body", "Segreto"}},
         json::object()},
        {"redaction before 11",
         "10",
         "m.room.redaction",
         std::nullopt,
         {{"reason", "r"}, {"redacts", "$x"}},
         json::object()},
        {"redaction from 11",
         "11",
         "m.room.redaction",
         std::nullopt,
         {{"reason", "r"}, {"redacts", "$x"}},
         {{"redacts", "$x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new room for each case: the version is fixed when a room is created, and the
        // transaction ID "t1" can be used again without meeting an earlier request.
        const auto room_id = alice.create_room({{"room_version", c.version}});
        ASSERT_FALSE(room_id.empty());
        // The create event came with the room, so its ID is looked up instead. The path ends in a
        // slash because the state key is empty, and format=event asks for the whole event, as the
        // content alone has no event ID.
        const auto target =
            c.content.is_null()
                ? alice.get(room_path(room_id) + "/state/m.room.create/?format=event")
                      .json_body()["event_id"]
                      .get<std::string>()
                : append(room_id, c.type, c.content, c.state_key);
        const auto reply = redact(alice, room_id, target, "t1", {{"reason", "Pulizia"}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        const std::string redaction_id = reply.json_body()["event_id"];

        const auto redacted = event(alice, room_id, target);
        // Comparing the whole content catches both a key wrongly dropped and one wrongly left in.
        EXPECT_EQ(redacted["content"], c.kept);
        EXPECT_EQ(redacted["type"], c.type);
        // Redaction must leave a state event a state event, and must not turn a message into one.
        EXPECT_EQ(redacted.contains("state_key"), c.state_key.has_value());
        EXPECT_EQ(redacted["unsigned"]["redacted_because"]["event_id"], redaction_id);

        // Before 11 the redaction names its target beside its content, from 11 inside it.
        const auto redaction = event(alice, room_id, redaction_id);
        EXPECT_EQ(redaction["content"]["reason"], "Pulizia");
        // 11 is the only version in the table with the newer shape. A case with a later version
        // would need this condition widened. The std::string makes it compare text rather than
        // pointers.
        if (std::string(c.version) == "11") {
            EXPECT_EQ(redaction["content"]["redacts"], target);
            EXPECT_FALSE(redaction.contains("redacts"));
        } else {
            EXPECT_EQ(redaction["redacts"], target);
            // The target must be named in one place only, so each branch also checks that the
            // other place is empty.
            EXPECT_FALSE(redaction["content"].contains("redacts"));
        }
    }
}

TEST_F(FixtureRedactionTest, ARedactedStateEventIsAlsoGoneFromItsSuccessorsPreviousContent) {
    const auto room_id = alice.create_room({{"topic", "Primo"}});
    const auto first = alice.get(room_path(room_id) + "/state/m.room.topic/?format=event")
                           .json_body()["event_id"]
                           .get<std::string>();
    // Replaces the first topic, so the new event carries the old content as its prev_content.
    const auto second =
        alice.put(room_path(room_id) + "/state/m.room.topic/", {{"topic", "Secondo"}})
            .json_body()["event_id"]
            .get<std::string>();
    // Checked before the redaction, to show that the old topic really was there to be removed.
    EXPECT_EQ(event(alice, room_id, second)["unsigned"]["prev_content"]["topic"], "Primo");
    ASSERT_EQ(redact(alice, room_id, first, "t1").status, 200);
    // The second event itself wasn't redacted. Its copy of the first topic has to go all the same,
    // or the removed text could still be read there.
    EXPECT_EQ(event(alice, room_id, second)["unsigned"]["prev_content"], json::object());
    // Redacting the current topic removes it from the room's state as well.
    ASSERT_EQ(redact(alice, room_id, second, "t2").status, 200);
    // The topic event stays in the state with empty content. An error reply would have an errcode
    // and not equal an empty object.
    EXPECT_EQ(alice.get(room_path(room_id) + "/state/m.room.topic/").json_body(), json::object());
}

TEST_F(FixtureRedactionTest, TransactionsMakeOneRedactionPerDeviceAndEndpoint) {
    const auto room_id = alice.create_room(json::object());
    const auto message = alice.send_text(room_id, "ciao");
    // The same user, device, target and transaction ID twice over: the second call must return the
    // first one's event and add nothing.
    const auto first = redact(alice, room_id, message, "same").json_body();
    const auto again = redact(alice, room_id, message, "same").json_body();
    EXPECT_EQ(first["event_id"], again["event_id"]);

    // The same user on another device. Transaction IDs are counted per device, so this is a new
    // redaction, even though its target is already redacted.
    UserClient laptop(server, "alice", "LAPTOP");
    const auto other = redact(laptop, room_id, message, "same").json_body();
    EXPECT_NE(other["event_id"], first["event_id"]);
    // Sending uses a scope of its own: the same ID there is another request.
    const auto sent =
        alice.put(room_path(room_id) + "/send/m.room.message/same", {{"body", "x"}}).json_body();
    EXPECT_NE(sent["event_id"], first["event_id"]);

    // Another target, or the same ID for a send in another room, is another request too.
    const auto second_message = alice.send_text(room_id, "ancora");
    const auto elsewhere = redact(alice, room_id, second_message, "same").json_body();
    EXPECT_NE(elsewhere["event_id"], first["event_id"]);
    const auto other_room = alice.create_room(json::object());
    const auto sent_elsewhere =
        alice.put(room_path(other_room) + "/send/m.room.message/same", {{"body", "x"}}).json_body();
    // Compared with the earlier send and not with the redaction, since here only the room differs.
    EXPECT_NE(sent_elsewhere["event_id"], sent["event_id"]);

    std::size_t redactions = 0;
    server.with_state([&](HomeserverState& state) {
        // Counts what was really stored, as equal IDs in replies wouldn't show a duplicate event.
        // The three are the first redaction, the laptop's, and the one of the second message; the
        // repeated request must not appear. Each comparison adds 0 or 1.
        for (const auto& stored : state.data.rooms.at(room_id).events)
            redactions += stored.event["type"] == "m.room.redaction";
    });
    EXPECT_EQ(redactions, 3u);
    // The redaction remembers its transaction for the device that sent it, as sends do.
    const std::string first_id = first["event_id"];
    EXPECT_EQ(event(alice, room_id, first_id)["unsigned"]["transaction_id"], "same");
    // The laptop belongs to the same user, so the transaction ID is tied to the device and not to
    // the account.
    EXPECT_FALSE(event(laptop, room_id, first_id)["unsigned"].contains("transaction_id"));
}

TEST_F(FixtureRedactionTest, ARedactionSentAsAnEventRedactsInEveryVersion) {
    for (const std::string version : {"10", "11"}) {
        SCOPED_TRACE(version);
        const auto room_id = alice.create_room({{"room_version", version}});
        const auto message = alice.send_text(room_id, "ciao");
        // The client names the target in the content for both versions, and the server puts it
        // where the room's version wants it.
        const auto reply = alice.put(room_path(room_id) + "/send/m.room.redaction/r" + version,
                                     {{"redacts", message}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        // The plain send route must have the same effect on the target as the redaction endpoint.
        EXPECT_EQ(event(alice, room_id, message)["content"], json::object());
        const auto redaction =
            event(alice, room_id, reply.json_body()["event_id"].get<std::string>());
        // Only the place that fits the version is read. The other one is absent, and indexing a
        // const json by a missing key isn't allowed.
        EXPECT_EQ(version == "11" ? redaction["content"]["redacts"] : redaction["redacts"],
                  message);
        // Without a target there is nothing to redact, so the event is refused. Its transaction ID
        // differs from the one above, so it can't be answered as a repeat of that send.
        expect_error(alice.put(room_path(room_id) + "/send/m.room.redaction/none" + version,
                               {{"reason", "nothing named"}}),
                     400, "M_BAD_JSON");
    }
}

TEST_F(FixtureRedactionTest, PowerLevelsDecideWhoMayRedactWhat) {
    const auto room_id = alice.create_room({{"preset", "public_chat"}});
    ASSERT_EQ(bob.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    // Two of bob's messages are needed because two cases succeed, one by bob and one by alice, and
    // each should meet an untouched event. Alice's single message is enough, as every case that
    // aims at it is refused.
    const auto alices = alice.send_text(room_id, "di Alice");
    const auto bobs = bob.send_text(room_id, "di Bob");
    const auto bobs_second = bob.send_text(room_id, "ancora di Bob");
    // Carol is never in the room, unlike bob, who is a member without the power to redact others.
    UserClient carol(server, "carol");
    struct Case {
        const char* name;
        UserClient* user;
        std::string room_id;
        std::string target;
        // Text and not json, so that one case can send a body that doesn't parse.
        std::string body;
        long status;
        const char* errcode;
    };
    // The unknown room is paired with an event that does exist elsewhere, so the 404 must come
    // from the room. For the cases with status 200 the errcode isn't read.
    const Case cases[] = {
        {"a member redacts their own", &bob, room_id, bobs, "{}", 200, ""},
        {"a member may not redact others'", &bob, room_id, alices, "{}", 403, "M_FORBIDDEN"},
        {"a moderator redacts others'", &alice, room_id, bobs_second, "{}", 200, ""},
        {"a stranger may not redact", &carol, room_id, alices, "{}", 403, "M_FORBIDDEN"},
        {"unknown event", &alice, room_id, "$nope", "{}", 404, "M_NOT_FOUND"},
        {"unknown room", &alice, "!nowhere:localhost", alices, "{}", 404, "M_NOT_FOUND"},
        {"body not JSON", &alice, room_id, alices, "{", 400, "M_NOT_JSON"},
        {"reason not a string", &alice, room_id, alices, R"({"reason": 5})", 400, "M_BAD_JSON"},
    };
    int txn = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter goes up for each case, giving p1, p2 and so on. Bob sends several of these
        // requests from one device, and alice too, and a repeated ID could be taken for a retry.
        const auto reply = c.user->call({.method = "PUT",
                                         .path = room_path(c.room_id) + "/redact/" +
                                                 segment(c.target) + "/p" + std::to_string(++txn),
                                         .body = c.body});
        if (c.status == 200)
            EXPECT_EQ(reply.status, 200) << reply.body;
        else
            expect_error(reply, c.status, c.errcode);
    }
}

TEST_F(FixtureRedactionTest, OtherMembersReceiveTheRedactionLive) {
    const auto room_id = alice.create_room({{"preset", "public_chat"}});
    ASSERT_EQ(bob.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    const auto message = alice.send_text(room_id, "da togliere");
    // The same subscription is sent in both syncs, with no state asked for, so the timeline is
    // what can change between them.
    const json body = {
        {"room_subscriptions",
         {{room_id, {{"timeline_limit", 5}, {"required_state", {{"include", json::array()}}}}}}}};
    // Has to come before the redaction: its `pos` marks what bob has already been given, the
    // message included.
    const auto first = bob.sync(body).json_body();
    const auto redaction =
        redact(alice, room_id, message, "t1").json_body()["event_id"].get<std::string>();
    // Continuing from that `pos` brings only what is new since then.
    const auto next = bob.sync(body, first["pos"].get<std::string>(), 0).json_body();
    const auto& timeline = next["rooms"][room_id]["timeline"];
    // Exactly one event, as the message isn't sent again. The check is fatal because the next
    // lines index the first element.
    ASSERT_EQ(timeline.size(), 1u) << next;
    EXPECT_EQ(timeline[0]["event_id"], redaction);
    // The room was created without naming a version. The target is expected beside the content,
    // which is the shape used before version 11.
    EXPECT_EQ(timeline[0]["redacts"], message);
}

} // namespace
} // namespace pomeli::testing
