// The fixture homeserver's per-user endpoints over real HTTPS: account data, tags, receipts,
// push rules from the server's defaults, profiles and the media configuration.
#include "testing/homeserver/fixture_homeserver.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace pomeli::testing {
namespace {

using nlohmann::json;

const std::string v3 = "/_matrix/client/v3";

// Checks the HTTP status and the Matrix error code together and prints the body if either differs.
// A JSON object without errcode compares as an empty string, so it fails the check instead of
// throwing.
void expect_error(const Reply& reply, long status, std::string_view errcode) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.json_body().value("errcode", ""), errcode) << reply.body;
}

// Keeps the order of the list, because a rule's position decides its priority and the tests
// compare positions.
std::vector<std::string> rule_ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& rule : list)
        out.push_back(rule["rule_id"]);
    return out;
}

// GoogleTest makes a new fixture object for each test, so every test starts with its own server
// and newly made users, and nothing written in one can show up in another.
class FixtureAccountTest : public ::testing::Test {
  protected:
    std::string user_path(UserClient& user) { return v3 + "/user/" + segment(user.user_id()); }

    // Must stay declared before the clients: members are built in this order and destroyed in
    // reverse, so the server is there for as long as they are.
    FixtureHomeserver server;
    UserClient alice{server, "alice"};
    UserClient bob{server, "bob"};
};

TEST_F(FixtureAccountTest, AccountDataIsWrittenAndReadPerUserAndRoom) {
    const auto room_id = alice.create_room(json::object());
    const auto global = user_path(alice) + "/account_data/org.example.settings";
    const auto in_room =
        user_path(alice) + "/rooms/" + segment(room_id) + "/account_data/m.marked_unread";

    // Account data that was never written is an error, not an empty object. This has to run before
    // the first write.
    expect_error(alice.get(global), 404, "M_NOT_FOUND");
    ASSERT_EQ(alice.put(global, {{"theme", "scuro"}}).status, 200);
    EXPECT_EQ(alice.get(global).json_body(), (json{{"theme", "scuro"}}));
    ASSERT_EQ(alice.put(in_room, {{"unread", true}}).status, 200);
    EXPECT_EQ(alice.get(in_room).json_body(), (json{{"unread", true}}));

    // Holds finished replies, so the requests are sent while the table is being built, in row
    // order, and the loop merely checks what came back.
    struct Case {
        const char* name;
        Reply reply;
        long status;
        const char* errcode;
    };
    // Status and code tell the refusals apart. Another user gets 403 for writing and for reading.
    // Push rules get 405 here, as they are changed through their own endpoints. The body "{" does
    // not parse and gives M_NOT_JSON, while "[]" parses but is not an object and gives M_BAD_JSON.
    const Case cases[] = {
        {"another user's", bob.put(global, {{"theme", "chiaro"}}), 403, "M_FORBIDDEN"},
        {"another user's read", bob.get(global), 403, "M_FORBIDDEN"},
        {"kept by the server", alice.put(user_path(alice) + "/account_data/m.push_rules", {}), 405,
         "M_BAD_JSON"},
        {"not JSON", alice.call({.method = "PUT", .path = global, .body = "{"}), 400, "M_NOT_JSON"},
        {"not an object", alice.call({.method = "PUT", .path = global, .body = "[]"}), 400,
         "M_BAD_JSON"},
        {"bad room ID",
         alice.put(user_path(alice) + "/rooms/nowhere/account_data/m.tag", json::object()), 400,
         "M_INVALID_PARAM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(c.reply, c.status, c.errcode);
    }
}

// The tags endpoints and the room's m.tag account data are two views of the same content: tags are
// written through the first and read back through both.
TEST_F(FixtureAccountTest, TagsAreTheRoomsTagAccountData) {
    const auto room_id = alice.create_room(json::object());
    const auto tags = user_path(alice) + "/rooms/" + segment(room_id) + "/tags";
    // Unlike plain account data, a room without tags answers with an empty set and not with 404.
    EXPECT_EQ(alice.get(tags).json_body(), (json{{"tags", json::object()}}));
    ASSERT_EQ(alice.put(tags + "/m.favourite", {{"order", 0.25}}).status, 200);
    // The order is optional: a tag with an empty body is stored as an empty object.
    ASSERT_EQ(alice.put(tags + "/u.lavoro", json::object()).status, 200);
    EXPECT_EQ(alice.get(tags).json_body(),
              (json{{"tags", {{"m.favourite", {{"order", 0.25}}}, {"u.lavoro", json::object()}}}}));
    ASSERT_EQ(alice.del(tags + "/m.favourite").status, 200);
    // Read through account data on purpose, to show that the deletion reached it and left the
    // other tag in place.
    EXPECT_EQ(alice.get(user_path(alice) + "/rooms/" + segment(room_id) + "/account_data/m.tag")
                  .json_body(),
              (json{{"tags", {{"u.lavoro", json::object()}}}}));
    // An order must be a number, so a string is refused.
    expect_error(alice.put(tags + "/m.lowpriority", {{"order", "primo"}}), 400, "M_BAD_JSON");
    expect_error(bob.get(tags), 403, "M_FORBIDDEN");
}

// Tries the refused receipts first, then sends two valid ones and checks where each kind ends up:
// the read marker in account data, the threaded receipt in the server's state.
TEST_F(FixtureAccountTest, ReceiptsNeedAKnownEventAndAValidThread) {
    const auto room_id = alice.create_room({{"preset", "public_chat"}});
    const auto event_id = alice.send_text(room_id, "ciao");
    // Takes any type and event ID unchecked, so the cases below can build paths the server must
    // refuse.
    const auto receipt = [&](const std::string& type, const std::string& event) {
        return v3 + "/rooms/" + segment(room_id) + "/receipt/" + type + "/" + segment(event);
    };
    // Keeps the path and body and not a reply, so each request is sent inside the loop, under its
    // own trace.
    struct Case {
        const char* name;
        std::string path;
        json body;
        long status;
        const char* errcode;
    };
    // The thread must be a non-empty string, and the read marker takes none: "main" is refused
    // with m.fully_read but accepted with m.read further down. The last case has a valid type and
    // body, so the unknown event alone causes its 404.
    const Case cases[] = {
        {"unknown type", receipt("m.seen", event_id), json::object(), 400, "M_INVALID_PARAM"},
        {"empty thread", receipt("m.read", event_id), {{"thread_id", ""}}, 400, "M_INVALID_PARAM"},
        {"thread of the wrong type",
         receipt("m.read", event_id),
         {{"thread_id", 1}},
         400,
         "M_INVALID_PARAM"},
        {"a thread on the read marker",
         receipt("m.fully_read", event_id),
         {{"thread_id", "main"}},
         400,
         "M_INVALID_PARAM"},
        {"unknown event", receipt("m.read", "$nothing"), json::object(), 404, "M_NOT_FOUND"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(alice.post(c.path, c.body), c.status, c.errcode);
    }
    // The room is public, but Bob has not joined it, and being able to join is not enough to send
    // a receipt.
    expect_error(bob.post(receipt("m.read", event_id), json::object()), 403, "M_FORBIDDEN");

    // The read marker is kept as the room's m.fully_read account data, which is how it is read
    // back here.
    ASSERT_EQ(alice.post(receipt("m.fully_read", event_id), json::object()).status, 200);
    EXPECT_EQ(
        alice.get(user_path(alice) + "/rooms/" + segment(room_id) + "/account_data/m.fully_read")
            .json_body(),
        (json{{"event_id", event_id}}));
    ASSERT_EQ(alice.post(receipt("m.read", event_id), {{"thread_id", "main"}}).status, 200);
    // Looks straight into the server's state, where receipts are kept by room, then user, then the
    // pair of type and thread. Because the thread is part of the key, a receipt for "main" has its
    // own entry. A missing entry makes at() throw, which also fails the test.
    server.with_state([&](HomeserverState& state) {
        const auto& receipts = state.data.rooms.at(room_id).receipts.at(alice.user_id());
        const auto& stored = receipts.at({"m.read", "main"});
        EXPECT_EQ(stored.event_id, event_id);
        EXPECT_EQ(stored.thread_id, "main");
    });
}

TEST_F(FixtureAccountTest, PushRulesStartAsTheServerDefaults) {
    const auto all = alice.get(v3 + "/pushrules/").json_body();
    const auto& global = all["global"];
    // The full list is compared in order, since the first matching rule of a kind wins.
    EXPECT_EQ(rule_ids(global["override"]),
              (std::vector<std::string>{".m.rule.master", ".m.rule.suppress_notices",
                                        ".m.rule.invite_for_me", ".m.rule.member_event",
                                        ".m.rule.is_user_mention", ".m.rule.is_room_mention",
                                        ".m.rule.tombstone", ".m.rule.reaction",
                                        ".m.rule.room.server_acl", ".m.rule.suppress_edits"}));
    EXPECT_EQ(rule_ids(global["underride"]),
              (std::vector<std::string>{".m.rule.call", ".m.rule.encrypted_room_one_to_one",
                                        ".m.rule.room_one_to_one", ".m.rule.message",
                                        ".m.rule.encrypted"}));
    // No default sits in this kind, so the list is present but empty.
    EXPECT_EQ(global["content"], json::array());
    // These indexes follow the order checked above: 0 is the master rule, 2 is
    // .m.rule.invite_for_me and 4 is .m.rule.is_user_mention. A change to the defaults' order has
    // to be carried over here.
    EXPECT_EQ(global["override"][0]["enabled"], false) << "the master rule starts disabled";
    // The user's own ID is filled into the rules that name it.
    EXPECT_EQ(global["override"][2]["conditions"][2]["pattern"], alice.user_id());
    EXPECT_EQ(global["override"][4]["conditions"][0]["value"], alice.user_id());
    // The narrower path returns the inner ruleset, while the account data below has the same
    // "global" wrapper as the full answer.
    EXPECT_EQ(alice.get(v3 + "/pushrules/global/").json_body(), global);
    EXPECT_EQ(alice.get(user_path(alice) + "/account_data/m.push_rules").json_body(), all);
}

// Adds, places, switches, edits and deletes rules through the push rule endpoints, then checks
// that the account data shows the same result. The steps build on each other, so their order
// matters.
TEST_F(FixtureAccountTest, PushRuleChangesKeepTheirPlaceAndReachTheAccountData) {
    const auto room_id = alice.create_room(json::object());
    // The ID goes through segment() because some rules here are named after a room ID.
    const auto rule = [](const std::string& kind, const std::string& id) {
        return v3 + "/pushrules/global/" + kind + "/" + segment(id);
    };
    // Muting a room, as clients do: a room rule that does not notify.
    ASSERT_EQ(alice.put(rule("room", room_id), {{"actions", {"dont_notify"}}}).status, 200);
    // The client sent the actions alone; the server filled in the ID, marked the rule as not a
    // default and enabled it.
    EXPECT_EQ(alice.get(rule("room", room_id)).json_body(), (json{{"rule_id", room_id},
                                                                  {"default", false},
                                                                  {"enabled", true},
                                                                  {"actions", {"dont_notify"}}}));

    const json condition = {{"kind", "event_match"}, {"key", "room_id"}, {"pattern", room_id}};
    // "muto" has to exist first, as the next two rules are placed relative to it.
    ASSERT_EQ(alice
                  .put(rule("override", "muto"),
                       {{"actions", json::array()}, {"conditions", {condition}}})
                  .status,
              200);
    // Goes in directly ahead of "muto", in the place where "muto" had been first among the user's
    // rules.
    ASSERT_EQ(alice
                  .call({.method = "PUT",
                         .path = rule("override", "prima") + "?before=muto",
                         .body = json{{"actions", {"notify"}}}.dump()})
                  .status,
              200);
    // Goes in directly behind "muto", still ahead of the remaining defaults.
    ASSERT_EQ(alice
                  .call({.method = "PUT",
                         .path = rule("override", "dopo") + "?after=muto",
                         .body = json{{"actions", {"notify"}}}.dump()})
                  .status,
              200);
    auto overrides = alice.get(v3 + "/pushrules/global/").json_body()["override"];
    const auto ids = rule_ids(overrides);
    // Stops the test if the list is too short, since begin() + 5 below would run past its end.
    ASSERT_GE(ids.size(), 5u);
    // The user's rules sit between the master rule and the other defaults. "muto" took that place
    // with no anchor given, and "prima" and "dopo" then went in on either side of it.
    EXPECT_EQ((std::vector<std::string>(ids.begin(), ids.begin() + 5)),
              (std::vector<std::string>{".m.rule.master", "prima", "muto", "dopo",
                                        ".m.rule.suppress_notices"}));

    // A default rule cannot be deleted, but it can be switched on and off and given other actions.
    ASSERT_EQ(
        alice.put(rule("override", ".m.rule.master") + "/enabled", {{"enabled", true}}).status,
        200);
    EXPECT_EQ(alice.get(rule("override", ".m.rule.master") + "/enabled").json_body(),
              (json{{"enabled", true}}));
    ASSERT_EQ(alice
                  .put(rule("underride", ".m.rule.message") + "/actions",
                       {{"actions", {"notify", {{"set_tweak", "sound"}, {"value", "default"}}}}})
                  .status,
              200);
    // Index 0 is the plain "notify" string and index 1 the sound tweak, so this shows that an
    // action given as an object is kept whole.
    EXPECT_EQ(
        alice.get(rule("underride", ".m.rule.message") + "/actions").json_body()["actions"][1],
        (json{{"set_tweak", "sound"}, {"value", "default"}}));
    ASSERT_EQ(alice.del(rule("override", "dopo")).status, 200);

    // Read after the last change, so the comparison covers the added rules, the enabled flag, the
    // new actions and the deletion at once.
    const auto delivered =
        alice.get(user_path(alice) + "/account_data/m.push_rules").json_body()["global"];
    EXPECT_EQ(delivered, alice.get(v3 + "/pushrules/global/").json_body());
    EXPECT_EQ(delivered["override"][0]["enabled"], true);
    EXPECT_EQ(rule_ids(delivered["room"]), std::vector<std::string>{room_id});
    // Bob's rules are his own.
    EXPECT_EQ(bob.get(v3 + "/pushrules/global/").json_body()["room"], json::array());

    // As in the account data test, the replies are fetched while the table is built, after the
    // changes above.
    struct Case {
        const char* name;
        Reply reply;
        long status;
        const char* errcode;
    };
    // IDs with a leading dot belong to the server's defaults, so ".mio" is refused. The two anchor
    // cases differ: a rule that does not exist gives 404, while a default rule exists but may not
    // serve as an anchor and gives 400. Likewise a missing field gives M_MISSING_PARAM and a field
    // of the wrong type M_BAD_JSON.
    const Case cases[] = {
        {"reserved ID", alice.put(rule("override", ".mio"), {{"actions", json::array()}}), 400,
         "M_INVALID_PARAM"},
        {"unknown kind", alice.put(rule("altro", "x"), {{"actions", json::array()}}), 400,
         "M_INVALID_PARAM"},
        {"no actions", alice.put(rule("override", "x"), json::object()), 400, "M_MISSING_PARAM"},
        {"actions not a list", alice.put(rule("override", "x"), {{"actions", "notify"}}), 400,
         "M_BAD_JSON"},
        {"content rule without pattern",
         alice.put(rule("content", "x"), {{"actions", json::array()}}), 400, "M_MISSING_PARAM"},
        {"unknown anchor",
         alice.call({.method = "PUT",
                     .path = rule("override", "x") + "?before=nessuna",
                     .body = json{{"actions", json::array()}}.dump()}),
         404, "M_NOT_FOUND"},
        {"default rule as anchor",
         alice.call({.method = "PUT",
                     .path = rule("override", "x") + "?after=.m.rule.master",
                     .body = json{{"actions", json::array()}}.dump()}),
         400, "M_INVALID_PARAM"},
        {"unknown rule", alice.get(rule("override", "nessuna")), 404, "M_NOT_FOUND"},
        {"deleting a default", alice.del(rule("override", ".m.rule.master")), 400,
         "M_INVALID_PARAM"},
        {"enabled not a boolean",
         alice.put(rule("override", ".m.rule.master") + "/enabled", {{"enabled", "si"}}), 400,
         "M_BAD_JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(c.reply, c.status, c.errcode);
    }
}

// Sets a name and avatar with one room joined and one merely invited to, then compares the profile
// with the member event in each.
TEST_F(FixtureAccountTest, AProfileChangeIsAlsoANewMemberEventInEachJoinedRoom) {
    const auto profile = v3 + "/profile/" + segment(alice.user_id());
    // A registered user with nothing set has an empty profile, unlike an unknown user, who gives
    // 404 at the end of this test.
    EXPECT_EQ(bob.get(profile).json_body(), json::object());
    // Both rooms must exist before the profile changes, since the test is about what the change
    // does to memberships already there.
    const auto joined = alice.create_room(json::object());
    const auto invited = bob.create_room({{"invite", {alice.user_id()}}});

    ASSERT_EQ(alice.put(profile + "/displayname", {{"displayname", "Alice Rossi"}}).status, 200);
    ASSERT_EQ(alice.put(profile + "/avatar_url", {{"avatar_url", "mxc://localhost/a"}}).status,
              200);
    // Bob reads it, which shows that a profile is open to other users even though changing it is
    // not.
    EXPECT_EQ(bob.get(profile).json_body(),
              (json{{"displayname", "Alice Rossi"}, {"avatar_url", "mxc://localhost/a"}}));
    // The path for one field returns that field alone, without the avatar.
    EXPECT_EQ(bob.get(profile + "/displayname").json_body(),
              (json{{"displayname", "Alice Rossi"}}));

    const auto member = alice
                            .get(v3 + "/rooms/" + segment(joined) + "/state/m.room.member/" +
                                 segment(alice.user_id()))
                            .json_body();
    // The new event repeats the membership and carries both fields, so the second change kept the
    // name set by the first.
    EXPECT_EQ(member, (json{{"membership", "join"},
                            {"displayname", "Alice Rossi"},
                            {"avatar_url", "mxc://localhost/a"}}));
    // Bob made this room and is in it, so he is the one to read Alice's membership there.
    const auto invite = bob.get(v3 + "/rooms/" + segment(invited) + "/state/m.room.member/" +
                                segment(alice.user_id()))
                            .json_body();
    EXPECT_FALSE(invite.contains("displayname")) << "only joined rooms get a new member event";

    // Clearing the name drops it from the profile and the member events.
    ASSERT_EQ(alice.put(profile + "/displayname", {{"displayname", nullptr}}).status, 200);
    // Clearing one field leaves the other as it was.
    EXPECT_EQ(bob.get(profile).json_body(), (json{{"avatar_url", "mxc://localhost/a"}}));
    // The profile still exists, but asking for a cleared field by its own path is an error.
    expect_error(bob.get(profile + "/displayname"), 404, "M_NOT_FOUND");

    expect_error(bob.put(profile + "/displayname", {{"displayname", "Io"}}), 403, "M_FORBIDDEN");
    expect_error(alice.put(profile + "/displayname", {{"displayname", 5}}), 400, "M_BAD_JSON");
    // A missing field is not the same as null: null clears the name, as above, while an empty body
    // is refused.
    expect_error(alice.put(profile + "/displayname", json::object()), 400, "M_MISSING_PARAM");
    expect_error(alice.get(v3 + "/profile/" + segment("@nessuno:localhost")), 404, "M_NOT_FOUND");
}

TEST_F(FixtureAccountTest, MediaConfigGivesTheUploadLimit) {
    // 50 MiB, which is 52,428,800 bytes.
    EXPECT_EQ(alice.get("/_matrix/client/v1/media/config").json_body(),
              (json{{"m.upload.size", 50 * 1024 * 1024}}));
    // Replaces Alice's token with one the server never issued, so the endpoint is shown to need a
    // login.
    expect_error(alice.call({.path = "/_matrix/client/v1/media/config", .access_token = "x"}), 401,
                 "M_UNKNOWN_TOKEN");
}

} // namespace
} // namespace pomeli::testing
