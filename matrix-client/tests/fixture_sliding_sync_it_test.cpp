// The fixture homeserver's simplified sliding sync over real HTTPS: lists ordered by activity
// with growing ranges, changes only after a `pos`, required state, names and heroes, invites,
// counts, subscriptions, extensions, long polling and unknown positions.
#include "testing/homeserver/fixture_homeserver.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace pomeli::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Prefix for the ordinary calls that set up rooms, receipts, tags and profiles. The sync endpoint
// sits under /_matrix/client/unstable instead, so the hand-built sync paths below do not use it.
const std::string v3 = "/_matrix/client/v3";

// The braces around the range wrap it in an array, because the request takes several ranges:
// list({0, 1}) gives "ranges": [[0, 1]]. Both ends are inclusive, so {0, 1} covers two rooms. The
// default required_state is an empty include, which asks for no state.
json list(json range, int timeline_limit = 1, json required_state = {{"include", json::array()}}) {
    return {{"ranges", {std::move(range)}},
            {"timeline_limit", timeline_limit},
            {"required_state", std::move(required_state)}};
}

// The body has a single list named "all", the key under which tests read the count back. It sets
// no conn_id, so a user's calls with it belong to the same connection, and a call without a pos
// starts that connection over.
json all_rooms(json range, int timeline_limit = 1,
               json required_state = {{"include", json::array()}}) {
    return {
        {"lists", {{"all", list(std::move(range), timeline_limit, std::move(required_state))}}}};
}

// "rooms" is an object keyed by room ID, so the activity order cannot be read from it; tests check
// order through the range a room falls into. The const operator[] does not create a missing key,
// so the answer must contain "rooms".
std::vector<std::string> room_ids(const json& answer) {
    std::vector<std::string> out;
    for (const auto& [id, room] : answer["rooms"].items())
        out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
}

// The IDs come from the server, so a test cannot know how they sort and has to order its
// expectation the same way as room_ids. Taking the vector by value lets callers pass a brace list
// or a const case field without changing it.
std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// State events become "type|state_key" and other events just the type, so a name event with an
// empty key reads "m.room.name|" while a message reads "m.room.message". The bar shows that a
// state key was present even when it is empty.
std::vector<std::string> event_types(const json& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
        out.push_back(
            event["type"].get<std::string>() +
            (event.contains("state_key") ? "|" + event["state_key"].get<std::string>() : ""));
    // Sorting drops the timeline order, so expected lists are written in byte order:
    // "m.room.message" comes before "m.room.name|" whichever event was sent first.
    std::sort(out.begin(), out.end());
    return out;
}

// GoogleTest builds a new fixture object for every test, so rooms, positions and account data do
// not carry over from one test to the next.
class FixtureSlidingSyncTest : public ::testing::Test {
  protected:
    // Answers 200 or fails the test; the body.
    json sync(UserClient& user, const json& body, const std::optional<std::string>& pos = {},
              std::optional<long> timeout = {}) {
        // With no pos the server starts the connection afresh and sends its rooms as initial; with
        // one it answers with the changes since that position.
        const auto reply = user.sync(body, pos, timeout);
        // These checks are EXPECT because ASSERT_* contains a bare return and cannot be used in a
        // function that returns a value. After a failure the test goes on with whatever body came
        // back.
        EXPECT_EQ(reply.status, 200) << reply.body;
        auto answer = reply.json_body();
        EXPECT_TRUE(answer.contains("pos")) << reply.body;
        return answer;
    }

    // Must stay declared before the clients: members are constructed in this order and destroyed
    // in reverse, so the server exists before the clients built on it and outlasts them.
    FixtureHomeserver server;
    UserClient alice{server, "alice"};
    UserClient bob{server, "bob"};
};

TEST_F(FixtureSlidingSyncTest, VersionsAdvertiseTheEndpoint) {
    // The flag carries the same name as the path segment of the sync endpoint, which is how a
    // client learns that it may call it.
    EXPECT_EQ(alice.get("/_matrix/client/versions")
                  .json_body()["unstable_features"]["org.matrix.simplified_msc3575"],
              true);
}

TEST_F(FixtureSlidingSyncTest, RangesGrowOverRoomsOrderedByActivity) {
    std::vector<std::string> rooms;
    for (int i = 0; i < 5; ++i)
        rooms.push_back(alice.create_room({{"name", "Stanza " + std::to_string(i)}}));
    // Activity order now: 2, 4, 3, 1, 0.
    alice.send_text(rooms[3], "tre");
    alice.send_text(rooms[4], "quattro");
    alice.send_text(rooms[2], "due");

    // Two of the five rooms fit the range, the ones at index 0 and 1 in activity order. The count
    // still gives the size of the whole list, so a client knows how far it can grow the range.
    auto first = sync(alice, all_rooms({0, 1}));
    EXPECT_EQ(first["lists"]["all"]["count"], 5);
    EXPECT_EQ(room_ids(first), sorted({rooms[2], rooms[4]}));
    const auto& top = first["rooms"][rooms[2]];
    EXPECT_EQ(top["initial"], true);
    EXPECT_EQ(top["name"], "Stanza 2");
    EXPECT_EQ(top["membership"], "join");
    EXPECT_EQ(top["lists"], json::array({"all"}));
    // The timeline limit defaults to 1, so only the latest message comes, and limited together
    // with prev_batch tells the client that older events can be fetched.
    ASSERT_EQ(top["timeline"].size(), 1u);
    EXPECT_EQ(top["timeline"][0]["content"]["body"], "due");
    EXPECT_EQ(top["limited"], true);
    EXPECT_TRUE(top["prev_batch"].is_string());
    EXPECT_EQ(top["joined_count"], 1);
    // Room 2 got its message after room 4, so its stamp is higher. Only the comparison is tested,
    // since the values themselves are the server's own.
    EXPECT_GT(top["bump_stamp"].get<std::int64_t>(),
              first["rooms"][rooms[4]]["bump_stamp"].get<std::int64_t>());

    // The grown range brings only the rooms not sent yet.
    auto second = sync(alice, all_rooms({0, 3}), first["pos"].get<std::string>());
    // Range {0, 3} covers rooms 2, 4, 3 and 1. Rooms 2 and 4 went out in the first answer and have
    // not changed, which leaves 3 and 1.
    EXPECT_EQ(room_ids(second), sorted({rooms[3], rooms[1]}));
    auto third = sync(alice, all_rooms({0, 4}), second["pos"].get<std::string>());
    // Index 4 is the one position the range gained, and the least recently active room, 0, holds
    // it.
    EXPECT_EQ(room_ids(third), std::vector<std::string>{rooms[0]});
    // The same range with nothing new gives no rooms, yet the list entry with its count is still
    // there.
    auto idle = sync(alice, all_rooms({0, 4}), third["pos"].get<std::string>());
    EXPECT_TRUE(idle["rooms"].empty()) << idle;
    EXPECT_EQ(idle["lists"]["all"]["count"], 5);
}

TEST_F(FixtureSlidingSyncTest, AnAnswerAfterAPosCarriesOnlyWhatChanged) {
    // The public_chat preset lets Bob join later without an invite. The second room gets no events
    // after the first sync, so its absence from later answers shows that unchanged rooms are left
    // out.
    const auto room_id = alice.create_room({{"name", "Orto"}, {"preset", "public_chat"}});
    const auto quiet = alice.create_room({{"name", "Quieta"}});
    alice.send_text(room_id, "prima");
    // The nested braces build an array with one object: include becomes [{"type": "m.room.name"}].
    // The limit of 5 leaves room for the two events that follow, so the second answer has no gap
    // to report.
    const auto body = all_rooms({0, 9}, 5, {{"include", {{{"type", "m.room.name"}}}}});
    auto first = sync(alice, body);
    ASSERT_EQ(room_ids(first), sorted({room_id, quiet}));
    // Events in an initial answer are history to the client, so none of them counts as live.
    EXPECT_EQ(first["rooms"][room_id]["num_live"], 0);

    alice.send_text(room_id, "seconda");
    ASSERT_EQ(alice
                  .put(v3 + "/rooms/" + segment(room_id) + "/state/m.room.name/",
                       {{"name", "Orto nuovo"}})
                  .status,
              200);
    auto next = sync(alice, body, first["pos"].get<std::string>());
    ASSERT_EQ(room_ids(next), std::vector<std::string>{room_id});
    const auto& room = next["rooms"][room_id];
    // value() with a default accepts both a missing field and an explicit false, since either
    // tells the client the same thing.
    EXPECT_FALSE(room.value("initial", false));
    EXPECT_EQ(room["name"], "Orto nuovo");
    EXPECT_EQ(event_types(room["timeline"]),
              (std::vector<std::string>{"m.room.message", "m.room.name|"}));
    // The message and the name change both happened after the pos, so both are live. Two events
    // fit the limit of 5, which is why limited is not set below.
    EXPECT_EQ(room["num_live"], 2);
    EXPECT_FALSE(room.value("limited", false));
    EXPECT_EQ(event_types(room["required_state"]), std::vector<std::string>{"m.room.name|"});
    // The sending device sees its transaction ID; no other device does.
    EXPECT_TRUE(room["timeline"][0]["unsigned"].contains("transaction_id"));

    // A join changes the count and the timeline; the other room stays out.
    ASSERT_EQ(bob.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    // Bob's join raises the joined count from 1 to 2. The name was sent in the answer before and
    // has not changed since, so it must not be repeated.
    auto joined = sync(alice, body, next["pos"].get<std::string>());
    ASSERT_EQ(room_ids(joined), std::vector<std::string>{room_id});
    EXPECT_EQ(joined["rooms"][room_id]["joined_count"], 2);
    EXPECT_FALSE(joined["rooms"][room_id].contains("name")) << "unchanged fields stay out";

    // Retrying with the same pos gives the same changes again.
    auto retried = sync(alice, body, next["pos"].get<std::string>());
    // The pos from next stays usable because the newer one from joined has not been sent back yet.
    // A client that lost an answer can therefore ask again without missing the join.
    EXPECT_EQ(room_ids(retried), std::vector<std::string>{room_id});
}

TEST_F(FixtureSlidingSyncTest, NewEventsBringTheRoomEvenWithoutATimeline) {
    const auto room_id = alice.create_room({{"name", "Muta"}});
    // A limit of 0 still gives an empty timeline array in an initial answer; the later answer
    // leaves the field out altogether.
    auto first = sync(alice, all_rooms({0, 0}, 0));
    EXPECT_EQ(first["rooms"][room_id]["timeline"], json::array());
    const auto before = first["rooms"][room_id]["bump_stamp"].get<std::int64_t>();

    alice.send_text(room_id, "nuovo");
    auto next = sync(alice, all_rooms({0, 0}, 0), first["pos"].get<std::string>());
    ASSERT_TRUE(next["rooms"].contains(room_id)) << next;
    const auto& room = next["rooms"][room_id];
    // No events are sent, so limited and the higher bump_stamp are what tell the client that
    // something happened and that the room moves up in its list.
    EXPECT_FALSE(room.contains("timeline"));
    EXPECT_EQ(room["limited"], true);
    EXPECT_GT(room["bump_stamp"].get<std::int64_t>(), before);
}

TEST_F(FixtureSlidingSyncTest, ARoomAskedForMoreTimelineComesAgainWithItsLatestEvents) {
    const auto room_id = alice.create_room({{"name", "Piana"}});
    alice.send_text(room_id, "ultimo");
    const json names = {{"include", {{{"type", "m.room.name"}}}}};
    // "$ME" stands for the requesting user, so this asks for Alice's own member event and no one
    // else's.
    const json member = {{"include", {{{"type", "m.room.member"}, {"state_key", "$ME"}}}}};
    auto first = sync(alice, all_rooms({0, 0}, 0, names));
    ASSERT_TRUE(first["rooms"].contains(room_id));
    EXPECT_EQ(first["rooms"][room_id]["timeline"], json::array());

    // A second list over the same room with a timeline and more state: the room comes again,
    // not as new, with its latest event and the state the first list did not ask for.
    json both = all_rooms({0, 0}, 0, names);
    // The room now sits in two lists that ask for 0 and 1 events, and for the name and Alice's
    // membership. The answer has to satisfy both lists together, so one event and the member state
    // are due although nothing happened in the room.
    both["lists"]["previews"] = list({0, 0}, 1, member);
    auto expanded = sync(alice, both, first["pos"].get<std::string>());
    ASSERT_TRUE(expanded["rooms"].contains(room_id)) << expanded;
    const auto& room = expanded["rooms"][room_id];
    EXPECT_FALSE(room.value("initial", false));
    ASSERT_EQ(room["timeline"].size(), 1u);
    EXPECT_EQ(room["timeline"][0]["content"]["body"], "ultimo");
    EXPECT_EQ(room["limited"], true);
    // Marks the timeline as older events sent because the limit grew, so the client does not take
    // "ultimo" for a new message.
    EXPECT_EQ(room["unstable_expanded_timeline"], true);
    const auto state = event_types(room["required_state"]);
    EXPECT_NE(std::ranges::find(state, "m.room.member|" + alice.user_id()), state.end()) << room;
    EXPECT_EQ(room["lists"], json::array({"all", "previews"}));

    // Asked the same again, nothing is new.
    auto idle = sync(alice, both, expanded["pos"].get<std::string>());
    // The connection has to remember the larger limit and the extra state it has now served;
    // otherwise this room would come again on each request.
    EXPECT_TRUE(idle["rooms"].empty()) << idle;
}

TEST_F(FixtureSlidingSyncTest, RequiredStateFollowsIncludesExcludesAndWildcards) {
    // The name, topic, invite and encryption give the room state with empty keys and two member
    // events with user IDs as keys, so the cases can tell matching by type from matching by key.
    const auto room_id = alice.create_room({{"name", "Orto"},
                                            {"topic", "Semina"},
                                            {"invite", {bob.user_id()}},
                                            {"initial_state",
                                             {{{"type", "m.room.encryption"},
                                               {"state_key", ""},
                                               {"content", {{"algorithm", "x"}}}}}}});
    const std::string me = alice.user_id();
    const std::string other = bob.user_id();
    // The want entries use the "type|state_key" form of event_types and go through sorted before
    // the comparison, so their order here does not matter.
    struct Case {
        const char* name;
        json required_state;
        std::vector<std::string> want;
    };
    // A field left out of an include matches anything, so an empty object selects the whole state.
    // With members excluded, eight events remain: name, topic and encryption from the request, and
    // five that come with room creation. Star with Bob's ID as key finds just his member event,
    // because the other types here have an empty key.
    const Case cases[] = {
        {"one exact pair",
         {{"include", {{{"type", "m.room.name"}, {"state_key", ""}}}}},
         {"m.room.name|"}},
        {"a type with any key",
         {{"include", {{{"type", "m.room.member"}}}}},
         {"m.room.member|" + me, "m.room.member|" + other}},
        {"the requesting user",
         {{"include", {{{"type", "m.room.member"}, {"state_key", "$ME"}}}}},
         {"m.room.member|" + me}},
        {"star for the type, a key for all types",
         {{"include", {{{"type", "*"}, {"state_key", other}}}}},
         {"m.room.member|" + other}},
        {"everything but members",
         {{"include", {json::object()}}, {"exclude", {{{"type", "m.room.member"}}}}},
         {"m.room.create|", "m.room.encryption|", "m.room.guest_access|",
          "m.room.history_visibility|", "m.room.join_rules|", "m.room.name|",
          "m.room.power_levels|", "m.room.topic|"}},
        {"the older list of pairs",
         json::array({{"m.room.topic", ""}, {"m.room.member", "$ME"}}),
         {"m.room.member|" + me, "m.room.topic|"}},
        {"nothing", {{"include", json::array()}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No pos is passed, so each case starts over and gets its full state. With one, state
        // already sent in an earlier case would be missing from the answer.
        auto answer = sync(alice, all_rooms({0, 0}, 0, c.required_state));
        const auto& room = answer["rooms"][room_id];
        // The default covers an answer that leaves required_state out when nothing matches, as in
        // the last case.
        EXPECT_EQ(event_types(room.value("required_state", json::array())), sorted(c.want));
    }
}

TEST_F(FixtureSlidingSyncTest, LazyMembersAreTheTimelineSendersNotSentBefore) {
    const auto room_id = alice.create_room({{"preset", "public_chat"}});
    UserClient carol(server, "carol");
    for (auto* user : {&bob, &carol})
        ASSERT_EQ(user->post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    // Bob speaks after both joins, so with a limit of 1 his message is the whole timeline and
    // Carol's join lies outside it.
    bob.send_text(room_id, "da bob");
    // The room has no name, so the name include adds nothing and whatever state arrives is due to
    // lazy_members.
    const json lazy = {{"include", {{{"type", "m.room.name"}}}}, {"lazy_members", true}};

    auto first = sync(alice, all_rooms({0, 0}, 1, lazy));
    const auto& room = first["rooms"][room_id];
    // Alice and Carol are members too, but neither sent an event in the one-event timeline, so
    // their member events stay out.
    EXPECT_EQ(event_types(room["required_state"]),
              std::vector<std::string>{"m.room.member|" + bob.user_id()});

    bob.send_text(room_id, "ancora bob");
    carol.send_text(room_id, "da carol");
    // The last five events are two joins and three messages, sent by Bob and Carol. Raising the
    // limit to 5 therefore brings in no third sender, whether or not older events are repeated.
    auto next = sync(alice, all_rooms({0, 0}, 5, lazy), first["pos"].get<std::string>());
    // Bob's member event reached the client already; only Carol's is new.
    EXPECT_EQ(event_types(next["rooms"][room_id]["required_state"]),
              std::vector<std::string>{"m.room.member|" + carol.user_id()});

    // The older form asks the same with "$LAZY".
    auto pairs = sync(alice, all_rooms({0, 0}, 1, json::array({{"m.room.member", "$LAZY"}})));
    // Without a pos the connection starts over, so Carol's member event is sent again. Bob's is
    // not, as the single timeline event is hers.
    EXPECT_EQ(event_types(pairs["rooms"][room_id]["required_state"]),
              std::vector<std::string>{"m.room.member|" + carol.user_id()});
}

TEST_F(FixtureSlidingSyncTest, UnnamedRoomsCarryHeroesAndInvitesTheirStrippedState) {
    // The display name is set before Bob joins, so it is in place when his membership and the
    // heroes entry are made.
    ASSERT_EQ(bob.put(v3 + "/profile/" + segment(bob.user_id()) + "/displayname",
                      {{"displayname", "Roberto"}})
                  .status,
              200);
    const auto unnamed = alice.create_room({{"preset", "public_chat"}});
    ASSERT_EQ(bob.post(v3 + "/join/" + segment(unnamed), json::object()).status, 200);
    const auto invite = bob.create_room({{"name", "Segreta"}, {"invite", {alice.user_id()}}});

    auto answer = sync(alice, all_rooms({0, 9}));
    const auto& room = answer["rooms"][unnamed];
    // A room without a name event has no name field at all; the heroes give the client what it
    // needs to build a title. They list Bob but not Alice, who is the one asking.
    EXPECT_FALSE(room.contains("name"));
    EXPECT_EQ(room["heroes"],
              json::array({{{"user_id", bob.user_id()}, {"displayname", "Roberto"}}}));

    const auto& invited = answer["rooms"][invite];
    EXPECT_EQ(invited["membership"], "invite");
    EXPECT_FALSE(invited.contains("timeline"));
    // The same events are served under two field names, so clients that read either one see the
    // invite.
    EXPECT_EQ(invited["stripped_state"], invited["invite_state"]);
    std::vector<std::string> stripped;
    for (const auto& event : invited["stripped_state"]) {
        stripped.push_back(event["type"]);
        EXPECT_FALSE(event.contains("event_id")) << "stripped state carries no more than it must";
    }
    // The name and the member events are what a client needs to show which room the invite is for
    // and who is involved.
    EXPECT_NE(std::find(stripped.begin(), stripped.end(), "m.room.name"), stripped.end());
    EXPECT_NE(std::find(stripped.begin(), stripped.end(), "m.room.member"), stripped.end());

    // Accepting the invite sends the room again, whole.
    ASSERT_EQ(alice.post(v3 + "/join/" + segment(invite), json::object()).status, 200);
    auto joined = sync(alice, all_rooms({0, 9}), answer["pos"].get<std::string>());
    // Although a pos is sent, the room counts as new: so far the client has had just the stripped
    // state and no timeline.
    EXPECT_EQ(joined["rooms"][invite]["initial"], true);
    EXPECT_EQ(joined["rooms"][invite]["membership"], "join");
    EXPECT_EQ(joined["rooms"][invite]["name"], "Segreta");
}

TEST_F(FixtureSlidingSyncTest, ListFiltersPickInvitesAndDirectRooms) {
    const auto dm = alice.create_room({{"is_direct", true}, {"invite", {bob.user_id()}}});
    const auto group = alice.create_room({{"name", "Gruppo"}});
    const auto invite = bob.create_room({{"invite", {alice.user_id()}}});
    // m.direct maps a user to a list of room IDs, here Bob to [dm].
    // AQuietRoomComesAgainWhenOnlyItsCountsOrDmFlagChange shows that this account data alone is
    // enough to set the flag.
    ASSERT_EQ(alice
                  .put(v3 + "/user/" + segment(alice.user_id()) + "/account_data/m.direct",
                       {{bob.user_id(), {dm}}})
                  .status,
              200);
    json filtered = list({0, 9});
    struct Case {
        const char* name;
        json filters;
        std::vector<std::string> want;
    };
    // An invite that is not in m.direct counts as not direct, so is_dm false returns both the
    // group and the invite. The filter is accepted as is_invite and as is_invited.
    const Case cases[] = {
        {"direct rooms", {{"is_dm", true}}, {dm}},
        {"no direct rooms", {{"is_dm", false}}, {group, invite}},
        {"invites", {{"is_invite", true}}, {invite}},
        {"no invites, newer spelling", {{"is_invited", false}}, {dm, group}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the whole filters object, so nothing from the previous case stays behind in the
        // shared list.
        filtered["filters"] = c.filters;
        auto answer = sync(alice, {{"lists", {{"some", filtered}}}});
        EXPECT_EQ(room_ids(answer), sorted(c.want));
        // The count is taken after filtering: the invite filter gives 1 although Alice has three
        // rooms.
        EXPECT_EQ(answer["lists"]["some"]["count"], c.want.size());
    }
    auto answer = sync(alice, all_rooms({0, 9}));
    EXPECT_EQ(answer["rooms"][dm]["is_dm"], true);
    // A room that is not direct leaves the flag out of its initial answer instead of sending
    // false.
    EXPECT_FALSE(answer["rooms"][group].contains("is_dm"));
}

TEST_F(FixtureSlidingSyncTest, CountsAreMessagesFromOthersAfterTheReadReceipt) {
    // The display name gives a second word to match besides the user name, so highlights can be
    // tested for both.
    ASSERT_EQ(alice
                  .put(v3 + "/profile/" + segment(alice.user_id()) + "/displayname",
                       {{"displayname", "Alice Rossi"}})
                  .status,
              200);
    const auto room_id = alice.create_room({{"preset", "public_chat"}});
    ASSERT_EQ(bob.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    const auto read = bob.send_text(room_id, "letto");
    bob.send_text(room_id, "ciao a tutti");
    bob.send_text(room_id, "ALICE, ci sei?");
    bob.send_text(room_id, "cara alice rossi");
    alice.send_text(room_id, "mio");
    // The receipt points back at "letto", the first message, even though Alice has written in the
    // room since. Her own message must not move the read position forward.
    ASSERT_EQ(alice
                  .post(v3 + "/rooms/" + segment(room_id) + "/receipt/m.read/" + segment(read),
                        json::object())
                  .status,
              200);

    auto first = sync(alice, all_rooms({0, 0}));
    // After "letto" come three messages from Bob and one from Alice. Her own does not count, which
    // leaves 3. Two of Bob's mention her, "ALICE, ci sei?" and "cara alice rossi", so case must
    // not matter in the match.
    EXPECT_EQ(first["rooms"][room_id]["notification_count"], 3);
    EXPECT_EQ(first["rooms"][room_id]["highlight_count"], 2);

    // Reading to the end sends the room again with the counts cleared.
    const auto last = bob.send_text(room_id, "ultimo");
    ASSERT_EQ(
        alice
            .post(v3 + "/rooms/" + segment(room_id) + "/receipt/m.read.private/" + segment(last),
                  json::object())
            .status,
        200);
    auto next = sync(alice, all_rooms({0, 0}), first["pos"].get<std::string>());
    // A private receipt clears the counts just as m.read does. The zeros are sent explicitly,
    // because a missing field would mean unchanged.
    EXPECT_EQ(next["rooms"][room_id]["notification_count"], 0);
    EXPECT_EQ(next["rooms"][room_id]["highlight_count"], 0);
}

// A room the user left is news only to a connection that showed it: that one hears of the leave,
// a new one lists the room nowhere, not even when it subscribes to it.
TEST_F(FixtureSlidingSyncTest, ARoomLeftIsToldOnlyToTheConnectionThatShowedIt) {
    const auto kept = alice.create_room({{"name", "Resta"}});
    const auto left = alice.create_room({{"name", "Lasciata"}});
    // This sync is what makes the connection one that has shown both rooms; without it there would
    // be no leave to report.
    auto shown = sync(alice, all_rooms({0, 9}));
    EXPECT_EQ(room_ids(shown), sorted({kept, left}));

    ASSERT_EQ(alice.post(v3 + "/rooms/" + segment(left) + "/leave", json::object()).status, 200);
    auto next = sync(alice, all_rooms({0, 9}), shown["pos"].get<std::string>());
    ASSERT_TRUE(next["rooms"].contains(left));
    EXPECT_EQ(next["rooms"][left]["membership"], "leave");

    // The other conn_id opens a second connection for the same user. The subscription asks for the
    // left room by ID, the strongest way to request it, and must still bring nothing.
    json body = all_rooms({0, 9});
    body["conn_id"] = "other";
    body["room_subscriptions"] = {
        {left, {{"timeline_limit", 1}, {"required_state", {{"include", json::array()}}}}}};
    auto fresh = sync(alice, body);
    EXPECT_EQ(room_ids(fresh), std::vector<std::string>{kept});
    // The left room is gone from the count as well as from the rooms, so only the kept one is
    // counted.
    EXPECT_EQ(fresh["lists"]["all"]["count"], 1);
}

// A room sent before and quiet since still comes again when what its summary shows moves
// without an event of its own: a read receipt clears its counts, m.direct flips its DM flag.
TEST_F(FixtureSlidingSyncTest, AQuietRoomComesAgainWhenOnlyItsCountsOrDmFlagChange) {
    const auto room_id = alice.create_room({{"preset", "public_chat"}});
    ASSERT_EQ(bob.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    const auto last = bob.send_text(room_id, "ciao");
    auto answer = sync(alice, all_rooms({0, 0}));
    EXPECT_EQ(answer["rooms"][room_id]["notification_count"], 1);

    // This repeat is the control step: with nothing changed the room stays out, so its return in
    // the next two answers can only come from the receipt and from m.direct. Reusing the same
    // variable makes each request continue from the latest pos.
    answer = sync(alice, all_rooms({0, 0}), answer["pos"].get<std::string>());
    EXPECT_FALSE(answer["rooms"].contains(room_id)) << "nothing changed";

    ASSERT_EQ(alice
                  .post(v3 + "/rooms/" + segment(room_id) + "/receipt/m.read/" + segment(last),
                        json::object())
                  .status,
              200);
    answer = sync(alice, all_rooms({0, 0}), answer["pos"].get<std::string>());
    ASSERT_TRUE(answer["rooms"].contains(room_id));
    // Zero has to be sent rather than left out, or the client would keep showing the 1 it got
    // before.
    EXPECT_EQ(answer["rooms"][room_id]["notification_count"], 0);

    ASSERT_EQ(alice
                  .put(v3 + "/user/" + segment(alice.user_id()) + "/account_data/m.direct",
                       {{bob.user_id(), {room_id}}})
                  .status,
              200);
    answer = sync(alice, all_rooms({0, 0}), answer["pos"].get<std::string>());
    ASSERT_TRUE(answer["rooms"].contains(room_id));
    EXPECT_EQ(answer["rooms"][room_id]["is_dm"], true);
}
TEST_F(FixtureSlidingSyncTest, SubscriptionsBringRoomsOutsideTheRangeAndNoOthers) {
    // Created first, so the newer room holds index 0 and this one lies outside the range {0, 0}.
    const auto old = alice.create_room({{"name", "Vecchia"}});
    const auto recent = alice.create_room({{"name", "Recente"}});
    const auto foreign = bob.create_room({{"name", "Di Bob"}});
    json body = all_rooms({0, 0});
    // The three subscriptions cover a room Alice is in, one she is not in and one that does not
    // exist. The last two are dropped without an error, so the request still succeeds and the
    // answer does not tell them apart.
    body["room_subscriptions"] = {
        {old, {{"timeline_limit", 3}, {"required_state", {{"include", json::array()}}}}},
        {foreign, {{"timeline_limit", 3}, {"required_state", {{"include", json::array()}}}}},
        {"!nowhere:localhost",
         {{"timeline_limit", 3}, {"required_state", {{"include", json::array()}}}}}};
    auto answer = sync(alice, body);
    EXPECT_EQ(room_ids(answer), sorted({old, recent}));
    // The limit of 3 comes from the subscription, while the room found through the list keeps that
    // list's limit of 1.
    EXPECT_EQ(answer["rooms"][old]["timeline"].size(), 3u);
    // The field names the lists a room was found in, and a subscribed room outside their ranges
    // has none to name.
    EXPECT_FALSE(answer["rooms"][old].contains("lists"));
    EXPECT_EQ(answer["rooms"][recent]["timeline"].size(), 1u);
}

TEST_F(FixtureSlidingSyncTest, ExtensionsSpeakOnlyWhenEnabledAndOnlyOfNews) {
    const auto room_id = alice.create_room({{"preset", "public_chat"}});
    ASSERT_EQ(bob.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    const auto event_id = bob.send_text(room_id, "ciao");
    ASSERT_EQ(bob.post(v3 + "/rooms/" + segment(room_id) + "/receipt/m.read/" + segment(event_id),
                       {{"thread_id", "main"}})
                  .status,
              200);
    ASSERT_EQ(alice
                  .put(v3 + "/user/" + segment(alice.user_id()) + "/rooms/" + segment(room_id) +
                           "/tags/u.lavoro",
                       {{"order", 0.5}})
                  .status,
              200);
    // Typing, to-device messages and device list changes are put straight into the server's state,
    // without HTTP calls. The message for OTHERDEVICE is there to show that Alice's own device
    // gets just its own message, hence the expected size of 1.
    server.with_state([&](HomeserverState& state) {
        set_typing(state, state.data.rooms.at(room_id), {bob.user_id()});
        send_to_device(state, bob.user_id(), alice.user_id(), alice.user().device_id,
                       "m.room_key_request", {{"n", 1}});
        send_to_device(state, bob.user_id(), alice.user_id(), "OTHERDEVICE", "m.dummy", {});
        mark_device_list_change(state, alice.user_id(), bob.user_id(), false);
    });

    json body = all_rooms({0, 9});
    EXPECT_TRUE(sync(alice, body)["extensions"].empty()) << "nothing enabled, nothing said";

    body["extensions"] = {{"to_device", {{"enabled", true}}},
                          {"e2ee", {{"enabled", true}}},
                          {"account_data", {{"enabled", true}}},
                          {"receipts", {{"enabled", true}}},
                          {"typing", {{"enabled", true}}}};
    // Sent without a pos, so the connection starts over and the call before it, made with no
    // extensions enabled, has used up none of the news.
    auto first = sync(alice, body);
    const auto& extensions = first["extensions"];
    ASSERT_EQ(extensions["to_device"]["events"].size(), 1u) << extensions;
    EXPECT_EQ(extensions["to_device"]["events"][0]["type"], "m.room_key_request");
    EXPECT_EQ(extensions["to_device"]["events"][0]["sender"], bob.user_id());
    // No keys were uploaded in this test, so the counts are an empty object and the fallback types
    // an empty array.
    EXPECT_EQ(extensions["e2ee"]["device_one_time_keys_count"], json::object());
    EXPECT_EQ(extensions["e2ee"]["device_unused_fallback_key_types"], json::array());
    EXPECT_EQ(extensions["e2ee"]["device_lists"]["changed"], json::array({bob.user_id()}));
    // Global account data may hold several events in an order the test does not rely on, so it
    // searches for the type instead of checking an index.
    bool push_rules = false;
    for (const auto& event : extensions["account_data"]["global"])
        push_rules = push_rules || event["type"] == "m.push_rules";
    EXPECT_TRUE(push_rules) << "the push rules arrive as account data";
    EXPECT_EQ(extensions["account_data"]["rooms"][room_id][0]["type"], "m.tag");
    EXPECT_EQ(extensions["account_data"]["rooms"][room_id][0]["content"],
              (json{{"tags", {{"u.lavoro", {{"order", 0.5}}}}}}));
    const auto& receipt = extensions["receipts"]["rooms"][room_id];
    EXPECT_EQ(receipt["type"], "m.receipt");
    EXPECT_EQ(receipt["content"][event_id]["m.read"][bob.user_id()]["thread_id"], "main");
    EXPECT_EQ(extensions["typing"]["rooms"][room_id]["content"]["user_ids"],
              json::array({bob.user_id()}));

    // Acknowledging the to-device batch deletes it; nothing else is new.
    body["extensions"]["to_device"]["since"] = extensions["to_device"]["next_batch"];
    // The to-device token travels separately from pos: since confirms the batch, while pos covers
    // the rooms and the other extensions.
    auto quiet = sync(alice, body, first["pos"].get<std::string>());
    EXPECT_TRUE(quiet["extensions"].empty()) << quiet["extensions"];
    // Looks at the queue on the server, because an empty answer alone would not show that the
    // message was deleted. Clearing the typing users then sets up the one change for the next
    // sync.
    server.with_state([&](HomeserverState& state) {
        EXPECT_TRUE(state.data.users.at(alice.user_id()).to_device[alice.user().device_id].empty());
        set_typing(state, state.data.rooms.at(room_id), {});
    });
    auto stopped = sync(alice, body, quiet["pos"].get<std::string>());
    // The empty list must be sent, or the client would go on showing Bob as typing.
    EXPECT_EQ(stopped["extensions"]["typing"]["rooms"][room_id]["content"]["user_ids"],
              json::array());
    EXPECT_FALSE(stopped["extensions"].contains("receipts"));
}

TEST_F(FixtureSlidingSyncTest, ALongPollWaitsForNewsAndAnswersWhenItComes) {
    const auto room_id = alice.create_room({{"name", "Attesa"}});
    auto first = sync(alice, all_rooms({0, 9}));
    const auto pos = first["pos"].get<std::string>();

    // Nothing happens: the poll ends at its timeout with nothing to say and a usable pos.
    auto empty = sync(alice, all_rooms({0, 9}), pos, 300);
    EXPECT_TRUE(empty["rooms"].empty());
    // The pos from a poll that timed out has to work like any other, as a client's loop continues
    // from it.
    EXPECT_EQ(sync(alice, all_rooms({0, 9}), empty["pos"].get<std::string>())["rooms"].size(), 0u);

    // A client of its own: one connection serves one request at a time.
    HttpsClient poller(server.ca_pem());
    // Built by hand because this request goes through its own HttpsClient. The server holds it for
    // up to 60000 ms and the client waits 70000, so the server's timeout comes first and is not
    // mistaken for a lost connection.
    const auto poll_path =
        "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync?timeout=60000&pos=" +
        segment(empty["pos"].get<std::string>());
    // launch::async forces a separate thread. With the deferred policy the request would not go
    // out until get(), and the loop below would wait for a poll that was never sent. The lambda
    // uses locals by reference, which is sound because the future is destroyed before them and its
    // destructor waits for the thread.
    auto waiting = std::async(std::launch::async, [&] {
        return poller.call(server.base_url(), {.method = "POST",
                                               .path = poll_path,
                                               .body = all_rooms({0, 9}).dump(),
                                               .access_token = alice.user().access_token,
                                               .timeout_ms = 70000});
    });
    // The request must be waiting before the news, or it would answer at once anyway.
    ASSERT_TRUE([&] {
        // Up to 1000 tries with 10 ms between them, so about ten seconds before the test gives up.
        // A held request shows as an entry in waiters.
        for (int i = 0; i < 1000; ++i) {
            bool held = false;
            server.with_state([&](HomeserverState& state) { held = !state.data.waiters.empty(); });
            if (held)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }());
    // Alice is not a member of this new room of Bob's, so neither its creation nor its message
    // concerns her poll.
    bob.send_text(bob.create_room(json::object()), "altrove");
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout)
        << "news in a room not the user's wakes nothing";
    alice.send_text(room_id, "eccomi");
    // Blocks until the poll is answered. Only the room with the new message comes back, since the
    // pos was up to date before it.
    const auto reply = waiting.get();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(room_ids(reply.json_body()), std::vector<std::string>{room_id});
}

TEST_F(FixtureSlidingSyncTest, EachKindOfNewsEndsAWaitingPoll) {
    const auto room_id = alice.create_room({{"preset", "public_chat"}});
    ASSERT_EQ(bob.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    const auto event_id = bob.send_text(room_id, "ciao");
    json body = all_rooms({0, 9});
    body["extensions"] = {{"to_device", {{"enabled", true}}},
                          {"e2ee", {{"enabled", true}}},
                          {"account_data", {{"enabled", true}}},
                          {"receipts", {{"enabled", true}}},
                          {"typing", {{"enabled", true}}}};
    // Takes in the news that already exists, the rooms and the push rules among it, so that the
    // first poll has to wait for its case's change.
    auto answer = sync(alice, body);
    HttpsClient poller(server.ca_pem());

    struct Case {
        const char* name;
        std::function<void()> change;
        const char* where; // the part of the answer that must carry it
    };
    // The changes are stored as functions because they must run after the poll is held. They
    // capture locals by reference and are called within this test, while those locals still exist.
    const Case cases[] = {
        {"a message", [&] { bob.send_text(room_id, "ancora"); }, "rooms"},
        {"account data",
         [&] {
             alice.put(v3 + "/user/" + segment(alice.user_id()) + "/account_data/org.example.x",
                       {{"x", 1}});
         },
         "account_data"},
        {"a receipt",
         [&] {
             bob.post(v3 + "/rooms/" + segment(room_id) + "/receipt/m.read/" + segment(event_id),
                      json::object());
         },
         "receipts"},
        {"a to-device message",
         [&] {
             server.with_state([&](HomeserverState& state) {
                 send_to_device(state, bob.user_id(), alice.user_id(), alice.user().device_id,
                                "m.dummy", json::object());
             });
         },
         "to_device"},
        {"typing",
         [&] {
             server.with_state([&](HomeserverState& state) {
                 set_typing(state, state.data.rooms.at(room_id), {bob.user_id()});
             });
         },
         "typing"},
        {"a device list change",
         [&] {
             server.with_state([&](HomeserverState& state) {
                 mark_device_list_change(state, alice.user_id(), bob.user_id(), true);
             });
         },
         "e2ee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passing next_batch back confirms the messages received, so the one from the to-device
        // case is not left queued when the typing case needs a quiet poll. An answer without this
        // extension has no token, and the body then keeps the last one.
        if (answer["extensions"].contains("to_device"))
            body["extensions"]["to_device"]["since"] =
                answer["extensions"]["to_device"]["next_batch"];
        const auto path =
            "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync?timeout=60000&pos=" +
            segment(answer["pos"].get<std::string>());
        // The thread reads body and path by reference; neither may change until get() has
        // returned, which is why the token is updated before this point.
        auto waiting = std::async(std::launch::async, [&] {
            return poller.call(server.base_url(), {.method = "POST",
                                                   .path = path,
                                                   .body = body.dump(),
                                                   .access_token = alice.user().access_token,
                                                   .timeout_ms = 70000});
        });
        bool held = false;
        for (int i = 0; i < 1000 && !held; ++i) {
            server.with_state([&](HomeserverState& state) { held = !state.data.waiters.empty(); });
            if (!held)
                std::this_thread::sleep_for(10ms);
        }
        // A poll that is not held had something left to report from an earlier case, and its
        // answer would say nothing about the change under test.
        ASSERT_TRUE(held) << "the poll answered before any news";
        c.change();
        const auto reply = waiting.get();
        ASSERT_EQ(reply.status, 200) << reply.body;
        // The next case continues from this answer's pos, so the cases form a chain and the news
        // of one is already delivered when the next begins.
        answer = reply.json_body();
        // string_view compares the text; comparing two char pointers would compare addresses.
        // Rooms sit at the top of the answer and the other kinds under extensions.
        const bool carried = std::string_view(c.where) == "rooms"
                                 ? answer["rooms"].contains(room_id)
                                 : answer["extensions"].contains(c.where);
        EXPECT_TRUE(carried) << answer;
    }
}

TEST_F(FixtureSlidingSyncTest, UnknownOrExpiredPositionsAreRefused) {
    alice.create_room(json::object());
    auto first = sync(alice, all_rooms({0, 9}));
    const auto pos = first["pos"].get<std::string>();
    // Using pos here does not retire it, as the answer might have been lost. It is still valid for
    // Alice's default connection while the cases run, so the refusals for Bob and for the other
    // conn_id come from the mismatch and not from age.
    auto second = sync(alice, all_rooms({0, 9}), pos);

    struct Case {
        const char* name;
        UserClient* user;
        std::string pos;
        json body;
    };
    const Case cases[] = {
        {"never issued", &alice, "999_1", all_rooms({0, 9})},
        {"garbage", &alice, "abc", all_rooms({0, 9})},
        {"another user's", &bob, pos, all_rooms({0, 9})},
        {"another connection's", &alice, pos, json{{"conn_id", "other"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the client directly, because the fixture's sync expects status 200.
        const auto reply = c.user->sync(c.body, c.pos);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json_body()["errcode"], "M_UNKNOWN_POS");
    }
    // A newer pos was used: the older one is gone.
    sync(alice, all_rooms({0, 9}), second["pos"].get<std::string>());
    EXPECT_EQ(alice.sync(all_rooms({0, 9}), pos).json_body()["errcode"], "M_UNKNOWN_POS");

    server.with_state(
        [&](HomeserverState& state) { expire_sync_positions(state, alice.user_id()); });
    // The second pos was accepted just before, and no newer one has been sent since, so this
    // refusal is due to the expiry alone.
    const auto expired = alice.sync(all_rooms({0, 9}), second["pos"].get<std::string>());
    EXPECT_EQ(expired.status, 400);
    EXPECT_EQ(expired.json_body()["errcode"], "M_UNKNOWN_POS");
    // A new connection starts over with every room initial.
    auto fresh = sync(alice, all_rooms({0, 9}));
    // The refusal does not shut the user out: dropping the pos is enough to get the one room
    // again.
    EXPECT_EQ(fresh["rooms"].size(), 1u);
}

TEST_F(FixtureSlidingSyncTest, OddEventContentIsServedAsItCame) {
    // The content breaks the expected types: a number as membership and a word as the default
    // power level. Alice keeps level 100 in the users map.
    const auto room_id = alice.create_room(
        {{"preset", "public_chat"},
         {"initial_state",
          {{{"type", "m.room.member"},
            {"state_key", "@fantasma:localhost"},
            {"content", {{"membership", 5}}}},
           {{"type", "m.room.power_levels"},
            {"state_key", ""},
            {"content", {{"users", {{alice.user_id(), 100}}}, {"users_default", "tutti"}}}}}}});
    ASSERT_FALSE(room_id.empty());
    ASSERT_EQ(bob.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    // The message type is a number and the body an array, so code that reads either as a string
    // has to cope with it.
    const auto odd = bob.put(v3 + "/rooms/" + segment(room_id) + "/send/m.room.message/t1",
                             {{"msgtype", 5}, {"body", json::array({1})}});
    ASSERT_EQ(odd.status, 200) << odd.body;

    // The empty include object asks for the full state, so the odd member and power level events
    // pass through the answer as well.
    auto answer = sync(alice, all_rooms({0, 0}, 1, {{"include", {json::object()}}}));
    const auto& room = answer["rooms"][room_id];
    EXPECT_EQ(room["timeline"][0]["content"]["msgtype"], 5);
    // Bob's odd message still counts as one unread message.
    EXPECT_EQ(room["notification_count"], 1);
    // Alice and Bob make two. The member event whose membership is 5 is not taken as joined.
    EXPECT_EQ(room["joined_count"], 2);
}

TEST_F(FixtureSlidingSyncTest, MalformedRequestsAreRefused) {
    json too_many_lists = {{"lists", json::object()}};
    // Runs from 0 to 100 inclusive, which makes 101 lists. Each is valid by itself, so the refusal
    // is about their number.
    for (int i = 0; i <= 100; ++i)
        too_many_lists["lists"]["l" + std::to_string(i)] = list({0, 1});
    // The body is kept as text, so that a case can hold something that is not JSON, such as a lone
    // brace.
    struct Case {
        const char* name;
        std::string body;
        std::string query;
        const char* errcode;
    };
    // The error codes follow a pattern: a wrong shape, such as a range with one number, gives
    // M_BAD_JSON; a right shape with an unacceptable value, such as [5, 1] or a limit of -1, gives
    // M_INVALID_PARAM; a missing field gives M_MISSING_PARAM. The two query cases send an empty
    // object so that only the query can be at fault.
    const Case cases[] = {
        {"not JSON", "{", "", "M_NOT_JSON"},
        {"lists not an object", R"({"lists": []})", "", "M_BAD_JSON"},
        {"range backwards",
         R"({"lists": {"a": {"ranges": [[5, 1]], "timeline_limit": 1, "required_state": []}}})", "",
         "M_INVALID_PARAM"},
        {"range not two numbers",
         R"({"lists": {"a": {"ranges": [[0]], "timeline_limit": 1, "required_state": []}}})", "",
         "M_BAD_JSON"},
        {"negative timeline limit",
         R"({"lists": {"a": {"ranges": [[0, 1]], "timeline_limit": -1, "required_state": []}}})",
         "", "M_INVALID_PARAM"},
        {"no timeline limit", R"({"lists": {"a": {"ranges": [[0, 1]], "required_state": []}}})", "",
         "M_MISSING_PARAM"},
        {"too many lists", too_many_lists.dump(), "", "M_INVALID_PARAM"},
        {"timeout not a number", "{}", "?timeout=soon", "M_INVALID_PARAM"},
        {"unknown presence", "{}", "?set_presence=away", "M_INVALID_PARAM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = alice.call(
            {.method = "POST",
             .path = "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync" + c.query,
             .body = c.body});
        EXPECT_EQ(reply.status, 400) << reply.body;
        // The empty default makes an answer without an errcode fail the comparison and print its
        // body instead of throwing.
        EXPECT_EQ(reply.json_body().value("errcode", ""), c.errcode) << reply.body;
    }
}

} // namespace
} // namespace pomeli::testing
