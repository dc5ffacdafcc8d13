// Accounts built straight into the fixture homeserver's state, as a client meets them through
// sliding sync: every room shape with the fields that tell it apart, and a thousand rooms
// learnt through growing ranges, each exactly once.
#include "testing/homeserver/account_builder.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// The empty object under include sets no type or state key, so it narrows nothing. The exclude
// entry then takes member events back out, which keeps the checks on required_state to the other
// state events.
const json everything_but_members = {{"include", {json::object()}},
                                     {"exclude", {{{"type", "m.room.member"}}}}};

// Builds a request with one list, "all", whose range starts at 0 and includes its end: a last of
// 99 asks for the first 100 rooms. The account data extension is switched on because mutes, tags,
// unread marks and direct chats are read from there, not from the room entries.
json sync_body(std::uint64_t last, json required_state = everything_but_members) {
    return {{"lists",
             {{"all",
               {{"ranges", {{0, last}}},
                {"timeline_limit", 1},
                {"required_state", std::move(required_state)}}}}},
            {"extensions", {{"account_data", {{"enabled", true}}}}}};
}

// Type and state key must both match, so a space's link is found only under the child's own room
// ID. A room entry with no required_state falls back to an empty array and gives false instead of
// throwing.
bool has_state(const json& room, const std::string& type, const std::string& key = "") {
    for (const auto& event : room.value("required_state", json::array()))
        if (event["type"] == type && event["state_key"] == key)
            return true;
    return false;
}

// Builds one room of each shape, syncs once, then runs a table of checks against that single
// answer. A new shape needs a field in Built, a row in the table and a higher expected count.
TEST(FixtureAccountBuilder, EachRoomShapeReachesTheClientWithWhatTellsItApart) {
    FixtureHomeserver server;
    UserClient alice(server, "alice");
    // Holds the IDs outside the callback, since the checks need them after the state has been
    // handed back.
    struct Built {
        std::string named, unnamed, direct, encrypted, space, child, invite, muted, muted_old,
            unread, tagged;
        std::string bob, carol;
    } built;
    server.with_state([&](HomeserverState& state) {
        AccountBuilder account(state, alice.user_id());
        built.bob = account.other_user("bob", "Roberto");
        built.carol = account.other_user("carol");
        // The 3 is the number of messages to write, which is why the check below expects
        // "Messaggio 3" as the latest.
        built.named = account.named_room("Orto", {built.bob}, 3);
        built.unnamed = account.unnamed_room({built.bob, built.carol});
        built.direct = account.direct_room(built.bob);
        built.encrypted = account.encrypted_room("Segreta", {built.carol});
        // The child is built before the space because the space is given its children's room IDs.
        built.child = account.named_room("Figlia");
        built.space = account.space("Quartiere", {built.child});
        built.invite = account.invite_from(built.carol, "Invito");
        built.muted = account.named_room("Muta");
        // With no rule kind given, mute() writes an override rule; the other muted room asks for a
        // room rule, so both ways of muting are covered.
        account.mute(built.muted);
        built.muted_old = account.named_room("Muta all'antica");
        account.mute(built.muted_old, AccountBuilder::MuteRule::room_rule);
        built.unread = account.named_room("Da leggere");
        account.mark_unread(built.unread);
        built.tagged = account.named_room("Preferita");
        account.tag(built.tagged, "m.favourite", 0.5);
    });

    const auto reply = alice.sync(sync_body(99));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto answer = reply.json_body();
    const auto& rooms = answer["rooms"];
    // One for each room field in Built, the invite and the space included. The range 0 to 99 is
    // wide enough to hold the 11 in one answer.
    EXPECT_EQ(answer["lists"]["all"]["count"], 11);
    const auto& extensions = answer["extensions"]["account_data"];
    // Finds one type of account data for a room. A room or type that was not sent gives null, so
    // the comparison in the check fails with a readable message.
    const auto room_data = [&](const std::string& room_id, const std::string& type) {
        for (const auto& event : extensions["rooms"].value(room_id, json::array()))
            if (event["type"] == type)
                return event["content"];
        return json();
    };
    json push_rules;
    // Keeps the inner "global" ruleset, so the checks can index "override" and "room" directly.
    for (const auto& event : extensions["global"])
        if (event["type"] == "m.push_rules")
            push_rules = event["content"]["global"];
    json direct;
    for (const auto& event : extensions["global"])
        if (event["type"] == "m.direct")
            direct = event["content"];

    // The checks take the room's entry from the sync answer, but those for mutes, the unread mark
    // and the tag ignore it and look in the account data gathered above.
    struct Case {
        const char* name;
        std::string room_id;
        std::function<void(const json&)> check;
    };
    const Case cases[] = {
        {"named", built.named,
         [&](const json& room) {
             EXPECT_EQ(room["name"], "Orto");
             // Alice and Bob.
             EXPECT_EQ(room["joined_count"], 2);
             // The request sets timeline_limit to 1, so index 0 is the newest of the three
             // messages.
             EXPECT_EQ(room["timeline"][0]["content"]["body"], "Messaggio 3");
         }},
        {"unnamed with heroes", built.unnamed,
         [&](const json& room) {
             // With no name to show, a client makes one from the heroes. Carol was added without a
             // display name, so her entry has just the user ID, while Bob's also has "Roberto".
             EXPECT_FALSE(room.contains("name"));
             EXPECT_EQ(room["heroes"],
                       (json::array({{{"user_id", built.bob}, {"displayname", "Roberto"}},
                                     {{"user_id", built.carol}}})));
         }},
        {"direct", built.direct,
         [&](const json& room) {
             EXPECT_EQ(room["is_dm"], true);
             // The m.direct content maps a user ID to the list of direct rooms with that user.
             EXPECT_EQ(direct[built.bob], json::array({built.direct}));
         }},
        {"encrypted", built.encrypted,
         [&](const json& room) { EXPECT_TRUE(has_state(room, "m.room.encryption")); }},
        {"space", built.space,
         [&](const json& room) {
             // The link is checked from both ends: here the space names the child as a state key,
             // and the child's own case looks for the space in m.space.parent.
             EXPECT_TRUE(has_state(room, "m.space.child", built.child));
             for (const auto& event : room["required_state"]) {
                 if (event["type"] == "m.room.create") {
                     EXPECT_EQ(event["content"]["type"], "m.space");
                 }
             }
         }},
        {"space child", built.child,
         [&](const json& room) { EXPECT_TRUE(has_state(room, "m.space.parent", built.space)); }},
        {"invite", built.invite,
         [&](const json& room) {
             // An invited user is not in the room yet, so the client gets stripped state to show
             // the invite with.
             EXPECT_EQ(room["membership"], "invite");
             EXPECT_FALSE(room["stripped_state"].empty());
         }},
        {"muted by an override", built.muted,
         [&](const json&) {
             // Index 0 is the server's master rule, which stays ahead of the user's own overrides,
             // so the mute comes at index 1.
             EXPECT_EQ(push_rules["override"][1]["rule_id"], built.muted);
             EXPECT_EQ(push_rules["override"][1]["actions"], json::array());
         }},
        {"muted by a room rule", built.muted_old,
         [&](const json&) {
             // The defaults bring no room rules, so the mute is the first entry. It carries the
             // older "dont_notify" action where the override has an empty list.
             EXPECT_EQ(push_rules["room"][0]["rule_id"], built.muted_old);
             EXPECT_EQ(push_rules["room"][0]["actions"], json::array({"dont_notify"}));
         }},
        {"marked unread", built.unread,
         [&](const json&) {
             EXPECT_EQ(room_data(built.unread, "m.marked_unread"), (json{{"unread", true}}));
         }},
        {"tagged", built.tagged,
         [&](const json&) {
             EXPECT_EQ(room_data(built.tagged, "m.tag"),
                       (json{{"tags", {{"m.favourite", {{"order", 0.5}}}}}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must stop the test on failure: rooms is const, and operator[] on a const json object
        // needs the key to exist.
        ASSERT_TRUE(rooms.contains(c.room_id));
        c.check(rooms[c.room_id]);
    }
}

// Widens one list step by step, as a client does with a large account, and collects the room IDs
// to prove that nothing is repeated or left out.
TEST(FixtureAccountBuilder, AThousandRoomsArriveThroughGrowingRangesEachOnce) {
    FixtureHomeserver server;
    UserClient alice(server, "alice");
    std::vector<std::string> built;
    server.with_state([&](HomeserverState& state) {
        built = AccountBuilder(state, alice.user_id()).named_rooms(1000);
    });

    std::set<std::string> seen;
    std::optional<std::string> pos;
    // Asks for the name event alone, which keeps the answers small with a thousand rooms.
    const json minimal = {{"include", {{{"type", "m.room.name"}}}}};
    // The newest room comes first.
    auto first = alice.sync(sync_body(19, minimal)).json_body();
    ASSERT_TRUE(first["rooms"].contains(built.back()));
    // Rooms are numbered from 1 in the order they are built, so the last of 1000 is "Stanza 1000".
    EXPECT_EQ(first["rooms"][built.back()]["name"], "Stanza 1000");
    // Each range contains the one before it, so the new rooms per step are 20, 80, 400 and 500.
    // The first step reuses the answer already fetched, as asking again without a position would
    // start over.
    for (std::uint64_t last : {19u, 99u, 499u, 999u}) {
        const auto answer =
            last == 19u ? first : alice.sync(sync_body(last, minimal), pos).json_body();
        ASSERT_TRUE(answer.contains("pos")) << answer;
        EXPECT_EQ(answer["lists"]["all"]["count"], 1000);
        for (const auto& [room_id, room] : answer["rooms"].items()) {
            // insert() reports false for an ID already in the set, which catches a room sent again
            // when the range grows.
            EXPECT_TRUE(seen.insert(room_id).second) << room_id << " sent twice";
            EXPECT_EQ(room["initial"], true);
        }
        // Ranges include their end, so the totals run 20, 100, 500 and 1000.
        EXPECT_EQ(seen.size(), last + 1);
        // The next request must carry this position, as it ties the wider range to what has
        // already been sent.
        pos = answer["pos"];
    }
    // Compares the IDs themselves, since the right count alone could hide a wrong room.
    EXPECT_EQ(seen, std::set<std::string>(built.begin(), built.end()));
}

} // namespace
} // namespace pomeli::testing
