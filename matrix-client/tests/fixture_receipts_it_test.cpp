// The fixture homeserver's read receipts and read marker over real HTTPS: threaded receipts
// that must name the thread their event is in, the read markers endpoint feeding the same
// receipts and the `m.fully_read` account data, and what other members see of each.
#include "testing/homeserver/fixture_homeserver.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"
#include "testing/homeserver/history_builder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Every test starts from a room with a known small history: a root, a reply in its thread, a
// reaction to that reply, and a later message outside the thread. Requests then set receipts or
// the read marker on those events. The outcome is read back from the server's own state, from the
// account data endpoint, and through fresh sliding syncs. Syncing as alice and as bob shows which
// parts are private to their owner. Because the event IDs are known, a test can name exactly the
// event each receipt has to sit on.
const std::string v3 = "/_matrix/client/v3";

// The checks don't stop the test, so a loop over cases goes on after a failure. A reply without an
// errcode reads as "" and doesn't match.
void expect_error(const Reply& reply, long status, std::string_view errcode) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.json_body().value("errcode", ""), errcode) << reply.body;
}

class FixtureReceiptsTest : public ::testing::Test {
  protected:
    FixtureReceiptsTest() {
        room_id = alice.create_room({{"preset", "public_chat"}});
        // EXPECT and not ASSERT, because a fatal assertion returns from its function and can't be
        // used in a constructor. Bob joins before the history is written, so his events come from
        // a member.
        EXPECT_EQ(bob.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
        server.with_state([&](HomeserverState& state) {
            // Each call returns the event ID that later ones refer to, which fixes the order: the
            // root first, then the reply to it, then the reaction to the reply. The main message
            // comes last, so it's newer than the root.
            HistoryBuilder history(state, room_id);
            root = history.text(alice.user_id(), "Radice");
            reply = history.thread_reply(bob.user_id(), root, "Risposta");
            reaction = history.react(alice.user_id(), reply, "👍");
            main_message = history.text(bob.user_id(), "Altro");
        });
    }

    Reply receipt(UserClient& user, const std::string& type, const std::string& event_id,
                  const std::string& body) {
        return user.call({.method = "POST",
                          .path = v3 + "/rooms/" + segment(room_id) + "/receipt/" + type + "/" +
                                  segment(event_id),
                          .body = body});
    }

    // What `user` learns of the room's receipts through a fresh sliding sync.
    json synced_receipts(UserClient& user) {
        // Not const on purpose: on a mutable json, operator[] yields null for a missing key. A
        // room without receipts therefore gives null, which RefusedReadMarkersMoveNothing relies
        // on.
        auto answer = user.sync({{"room_subscriptions",
                                        {{room_id,
                                          {{"timeline_limit", 1},
                                           {"required_state", {{"include", json::array()}}}}}}},
                                       {"extensions", {{"receipts", {{"enabled", true}}}}}})
                                .json_body();
        return answer["extensions"]["receipts"]["rooms"][room_id]["content"];
    }

    // The status isn't checked. Where no marker is set, the caller gets the error object and can
    // read its errcode.
    json fully_read(UserClient& user) {
        return user
            .get(v3 + "/user/" + segment(user.user_id()) + "/rooms/" + segment(room_id) +
                 "/account_data/m.fully_read")
            .json_body();
    }

    FixtureHomeserver server;
    UserClient alice{server, "alice"};
    UserClient bob{server, "bob"};
    std::string room_id, root, reply, reaction, main_message;
};

TEST_F(FixtureReceiptsTest, AThreadedReceiptMustNameTheThreadOfItsEvent) {
    struct Case {
        const char* name;
        std::string event_id;
        std::string body;
        long status;
    };
    // The order matters, as a later receipt replaces the earlier one of the same thread. On "main"
    // the receipt goes from the main message to the root, and in the thread from the reply to the
    // reaction to the root. The root is the one event here that belongs to both.
    const Case cases[] = {
        {"unthreaded, anywhere", reply, "{}", 200},
        {"main timeline message", main_message, R"({"thread_id": "main"})", 200},
        {"thread reply in its thread", reply, R"({"thread_id": ")" + root + R"("})", 200},
        {"reaction to a reply is in the thread", reaction, R"({"thread_id": ")" + root + R"("})",
         200},
        {"a root in the main timeline", root, R"({"thread_id": "main"})", 200},
        {"a root in its own thread", root, R"({"thread_id": ")" + root + R"("})", 200},
        {"thread reply in the main timeline", reply, R"({"thread_id": "main"})", 400},
        {"main message in a thread", main_message, R"({"thread_id": ")" + root + R"("})", 400},
        {"empty thread", reply, R"({"thread_id": ""})", 400},
        {"thread not a string", reply, R"({"thread_id": 7})", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = receipt(alice, "m.read", c.event_id, c.body);
        if (c.status == 200)
            EXPECT_EQ(answer.status, 200) << answer.body;
        else
            expect_error(answer, c.status, "M_INVALID_PARAM");
    }
    // The read marker belongs to the whole room, so even "main" is refused as its thread.
    expect_error(receipt(alice, "m.fully_read", root, R"({"thread_id": "main"})"), 400,
                 "M_INVALID_PARAM");
    expect_error(receipt(alice, "m.unknown", root, "{}"), 400, "M_INVALID_PARAM");
    expect_error(receipt(alice, "m.read", "$nope", "{}"), 404, "M_NOT_FOUND");

    // Each thread keeps its own receipt, beside the unthreaded one.
    server.with_state([&](HomeserverState& state) {
        const auto& receipts = state.data.rooms.at(room_id).receipts.at(alice.user_id());
        // Three receipts remain from six accepted requests: one unthreaded, one for "main" and one
        // for the thread. The key is the type with the thread ID, where "" stands for unthreaded.
        // A failed ASSERT leaves only this lambda, not the test.
        ASSERT_EQ(receipts.size(), 3u);
        EXPECT_EQ(receipts.at({"m.read", ""}).event_id, reply);
        // The root is older than the main message, so a receipt may also move backwards.
        EXPECT_EQ(receipts.at({"m.read", "main"}).event_id, root);
        EXPECT_EQ(receipts.at({"m.read", root}).event_id, root);
    });
    const auto seen = synced_receipts(bob);
    // An unthreaded receipt has to arrive without a thread_id, not with an empty one.
    EXPECT_FALSE(seen[reply]["m.read"][alice.user_id()].contains("thread_id")) << seen;
    EXPECT_FALSE(seen.contains(main_message)) << "the main timeline's receipt moved on";
}

TEST_F(FixtureReceiptsTest, ReadMarkersMoveTheMarkerAndBothReceiptsAtOnce) {
    // Three different events, so that each of the three keys can be traced to its own effect.
    const auto answer =
        alice.post(v3 + "/rooms/" + segment(room_id) + "/read_markers",
                   {{"m.fully_read", root}, {"m.read", reply}, {"m.read.private", main_message}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(fully_read(alice), (json{{"event_id", root}}));

    const auto own = synced_receipts(alice);
    EXPECT_TRUE(own[reply]["m.read"].contains(alice.user_id())) << own;
    EXPECT_TRUE(own[main_message]["m.read.private"].contains(alice.user_id())) << own;
    // A private receipt is its owner's alone; the read marker is no receipt at all.
    const auto others = synced_receipts(bob);
    EXPECT_TRUE(others[reply]["m.read"].contains(alice.user_id())) << others;
    // The main message carries only the private receipt and the root only the marker, so bob must
    // see neither event listed.
    EXPECT_FALSE(others.contains(main_message)) << others;
    EXPECT_FALSE(others.contains(root)) << others;

    // The marker alone, and through the receipt endpoint.
    ASSERT_EQ(
        alice.post(v3 + "/rooms/" + segment(room_id) + "/read_markers", {{"m.fully_read", reply}})
            .status,
        200);
    EXPECT_EQ(fully_read(alice), (json{{"event_id", reply}}));
    // The receipt endpoint takes the marker type too, but without a thread_id.
    ASSERT_EQ(receipt(alice, "m.fully_read", main_message, "{}").status, 200);
    EXPECT_EQ(fully_read(alice), (json{{"event_id", main_message}}));
}

TEST_F(FixtureReceiptsTest, RefusedReadMarkersMoveNothing) {
    // Carol never joins the room, which makes her the outsider of the last case.
    UserClient carol(server, "carol");
    const auto path = v3 + "/rooms/" + segment(room_id) + "/read_markers";
    struct Case {
        const char* name;
        UserClient* user;
        std::string body;
        long status;
        const char* errcode;
    };
    const Case cases[] = {
        {"one unknown event among good ones", &alice,
         json{{"m.fully_read", root}, {"m.read", "$nope"}}.dump(), 404, "M_NOT_FOUND"},
        {"an event ID of the wrong type", &alice, json{{"m.read", 5}}.dump(), 400, "M_BAD_JSON"},
        {"not JSON", &alice, "{", 400, "M_NOT_JSON"},
        {"not a member", &carol, json{{"m.fully_read", root}}.dump(), 403, "M_FORBIDDEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(c.user->call({.method = "POST", .path = path, .body = c.body}), c.status,
                     c.errcode);
    }
    expect_error(alice.post(v3 + "/rooms/" + segment("!nowhere:localhost") + "/read_markers",
                            {{"m.fully_read", root}}),
                 404, "M_NOT_FOUND");
    // No marker was ever set, so the account data endpoint answers with an error instead of
    // content.
    EXPECT_EQ(fully_read(alice).value("errcode", ""), "M_NOT_FOUND");
    // Null means the sync had no receipts at all for the room, not even from the valid parts of
    // refused requests.
    EXPECT_TRUE(synced_receipts(alice).is_null());
    // Clients may not write the marker as plain account data.
    expect_error(alice.put(v3 + "/user/" + segment(alice.user_id()) + "/rooms/" + segment(room_id) +
                               "/account_data/m.fully_read",
                           {{"event_id", root}}),
                 405, "M_BAD_JSON");
}

} // namespace
} // namespace pomeli::testing
