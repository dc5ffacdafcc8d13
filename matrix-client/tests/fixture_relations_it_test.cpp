// The fixture homeserver's relations over real HTTPS: children of an event filtered by relation
// and event type and paged both ways, recursion, the bundled aggregations on every endpoint
// that serves events, and the thread list with its filters and pages.
#include "testing/homeserver/fixture_homeserver.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"
#include "testing/homeserver/history_builder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Each test reads one prepared room back through real clients and compares the event IDs it gets
// with the ones recorded while the room was built. The fixture creates the room and joins its
// members over HTTP, then writes the related events straight into the server's state, which fixes
// their order. Expected lists are written oldest first and reversed where the server answers
// newest first. Tests that need further events or equal timestamps go back into the state; the
// rest act through requests alone.
const std::string v1 = "/_matrix/client/v1";
const std::string v3 = "/_matrix/client/v3";

// Both checks are non-fatal, so a wrong status still shows its error code and a table loop goes on
// to its next case. A JSON object without an errcode compares as an empty string and fails here
// instead of throwing.
void expect_error(const Reply& reply, long status, std::string_view errcode) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.json_body().value("errcode", ""), errcode) << reply.body;
}

// Keeps the order and any duplicates of the answer, so comparing the result checks both. Each
// element must have a string event_id, because the const lookup does not check for a missing key.
std::vector<std::string> ids_of(const json& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
        out.push_back(event["event_id"]);
    return out;
}

// Takes its list by value, so the caller's expected order stays usable for the forward check:
// {reply1, reply2} comes back as {reply2, reply1}.
std::vector<std::string> reversed(std::vector<std::string> ids) {
    std::reverse(ids.begin(), ids.end());
    return ids;
}

// A root with a thread of two replies, a reaction, two valid edits and one by someone else,
// a reference, and a reaction on the first reply.
struct Conversation {
    // All but room_id are event IDs. The plain message relates to nothing and is the newest event
    // in the room.
    std::string room_id, root, reply1, reply2, reaction, edit1, edit2, foreign_edit, reference,
        reply_reaction, plain;
};

// GoogleTest builds a new fixture object for each test, so a redaction, ban or extra event made in
// one test does not reach the next.
class FixtureRelationsTest : public ::testing::Test {
  protected:
    FixtureRelationsTest() {
        // The public preset lets Bob and Carol join without an invite.
        const auto room_id = alice.create_room({{"preset", "public_chat"}});
        // The checks are EXPECT because the fatal ASSERT macros return from the function, which a
        // constructor does not allow.
        for (auto* user : {&bob, &carol})
            EXPECT_EQ(user->post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
        // The order of these calls is the order the tests expect. Two placements carry weight:
        // foreign_edit follows edit2, so the newest edit overall is not the valid one, and edits
        // and other children follow reply2, so the latest thread reply is not the latest child.
        server.with_state([&](HomeserverState& state) {
            HistoryBuilder history(state, room_id);
            c.room_id = room_id;
            c.root = history.text(alice.user_id(), "Chi porta il pane?");
            c.reply1 = history.thread_reply(bob.user_id(), c.root, "Io");
            c.reaction = history.react(bob.user_id(), c.root, "👍");
            c.edit1 = history.edit(alice.user_id(), c.root, "Chi porta il vino?");
            c.reply2 = history.thread_reply(alice.user_id(), c.root, "Grazie");
            c.edit2 = history.edit(alice.user_id(), c.root, "Chi porta il pane e il vino?");
            c.foreign_edit = history.edit(bob.user_id(), c.root, "Nessuno");
            // Appended by hand with its own event type, so the reference is neither a message nor
            // a reaction and only its rel_type ties it to the root.
            c.reference = append_event(
                state, state.data.rooms.at(room_id), bob.user_id(), "m.key.verification.done",
                {{"m.relates_to", {{"rel_type", "m.reference"}, {"event_id", c.root}}}});
            // Its parent is reply1, not the root, which puts it two steps below the root and out
            // of reach of a request that does not recurse.
            c.reply_reaction = history.react(carol.user_id(), c.reply1, "🎉");
            c.plain = history.text(carol.user_id(), "Ciao");
        });
    }

    // The rest must bring its own leading slash, while the query comes without its question mark:
    // "/m.thread" and "dir=f" end the path in "/m.thread?dir=f".
    std::string relations_path(const std::string& rest, const std::string& query = "") {
        return v1 + "/rooms/" + segment(c.room_id) + "/relations/" + segment(c.root) + rest +
               (query.empty() ? "" : "?" + query);
    }

    // Must stay declared before the clients, which are constructed from it; members are built in
    // declaration order and destroyed in reverse.
    FixtureHomeserver server;
    UserClient alice{server, "alice"};
    UserClient bob{server, "bob"};
    UserClient carol{server, "carol"};
    Conversation c;
};

TEST_F(FixtureRelationsTest, ChildrenAreFilteredByRelationAndEventTypeNewestFirst) {
    struct Case {
        const char* name;
        std::string rest;
        std::string query;
        std::vector<std::string> want; // oldest first
    };
    // The table is built inside the test because the IDs exist only once the fixture has run.
    // foreign_edit is expected among the edits here, although the bundled aggregation passes over
    // it: this endpoint lists children by relation without judging them.
    const std::vector<Case> cases = {
        {"every relation",
         "",
         "",
         {c.reply1, c.reaction, c.edit1, c.reply2, c.edit2, c.foreign_edit, c.reference}},
        {"threads", "/m.thread", "", {c.reply1, c.reply2}},
        {"reactions by relation and type", "/m.annotation/m.reaction", "", {c.reaction}},
        {"edits, valid or not",
         "/m.replace/m.room.message",
         "",
         {c.edit1, c.edit2, c.foreign_edit}},
        {"a type nothing has", "/m.replace/m.sticker", "", {}},
        {"recursing reaches the reaction on a reply",
         "",
         "recurse=true",
         {c.reply1, c.reaction, c.edit1, c.reply2, c.edit2, c.foreign_edit, c.reference,
          c.reply_reaction}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // No dir is sent, so this also pins the default direction as newest first.
        const auto back = alice.get(relations_path(test.rest, test.query)).json_body();
        EXPECT_EQ(ids_of(back["chunk"]), reversed(test.want));
        // At most eight children match, and all of them must fit the default page, so no token may
        // be offered.
        EXPECT_FALSE(back.contains("next_batch"));
        // The ampersand is added only after an existing query: "" becomes "dir=f", and
        // "recurse=true" becomes "recurse=true&dir=f".
        const auto forward =
            alice
                .get(relations_path(test.rest,
                                    test.query + (test.query.empty() ? "" : "&") + "dir=f"))
                .json_body();
        EXPECT_EQ(ids_of(forward["chunk"]), test.want);
    }
    const auto recursed = alice.get(relations_path("", "recurse=true")).json_body();
    // The number is not the depth found in the data, since the deepest child here is only two
    // steps from the root. It is reported whenever recurse is given, with 1 for false, and is
    // absent when the parameter is left out.
    EXPECT_EQ(recursed["recursion_depth"], 3);
    EXPECT_EQ(alice.get(relations_path("", "recurse=false")).json_body()["recursion_depth"], 1);
    EXPECT_FALSE(alice.get(relations_path("")).json_body().contains("recursion_depth"));
}

TEST_F(FixtureRelationsTest, PagesFollowNextBatchWithoutGapsEitherWay) {
    // Seven children against a limit of 3 make pages of 3, 3 and 1, so the last page is a short
    // one.
    const std::vector<std::string> all = {c.reply1, c.reaction,     c.edit1,    c.reply2,
                                          c.edit2,  c.foreign_edit, c.reference};
    for (const std::string dir : {"b", "f"}) {
        SCOPED_TRACE(dir);
        std::vector<std::string> seen;
        // Empty only for the first page; it decides both whether a token is sent and whether
        // prev_batch is expected back.
        std::optional<std::string> from;
        // The bound ends the test if the server keeps handing out next_batch; three rounds are
        // enough for the seven children.
        for (int page = 0; page < 10; ++page) {
            std::string query = "limit=3&dir=" + dir;
            if (from)
                query += "&from=" + segment(*from);
            const auto answer = alice.get(relations_path("", query)).json_body();
            EXPECT_EQ(answer.contains("prev_batch"), from.has_value());
            for (const auto& id : ids_of(answer["chunk"]))
                seen.push_back(id);
            if (!answer.contains("next_batch"))
                break;
            from = answer["next_batch"].get<std::string>();
        }
        // Comparing the whole sequence catches a child that is skipped, repeated or out of order
        // at a page border.
        EXPECT_EQ(seen, dir == "b" ? reversed(all) : all);
    }

    // `to` from a page ends the next one there.
    const auto first = alice.get(relations_path("", "limit=2")).json_body();
    // Newest first, page one holds reference and foreign_edit, and this page holds edit2 and
    // reply2. Its next_batch therefore marks the place just after reply2.
    const auto older =
        alice.get(relations_path("", "limit=2&from=" + segment(first["next_batch"]))).json_body();
    // Starts again from the newest child with room for 50, so only the `to` token can stop it,
    // after those four events.
    const auto between =
        alice.get(relations_path("", "limit=50&to=" + segment(older["next_batch"]))).json_body();
    EXPECT_EQ(ids_of(between["chunk"]),
              (std::vector<std::string>{c.reference, c.foreign_edit, c.edit2, c.reply2}));
}

TEST_F(FixtureRelationsTest, RelationRequestsAreRefusedAsDefined) {
    // Dave never joins the room. The relations endpoint answers him with 404, just as it does for
    // an unknown parent.
    UserClient dave(server, "dave");
    const auto unknown = v1 + "/rooms/" + segment(c.room_id) + "/relations/" + segment("$nope");
    struct Case {
        const char* name;
        UserClient* user;
        std::string path;
        long status;
        const char* errcode;
    };
    // The malformed queries all come from Alice on an existing root, so the bad value is the only
    // possible reason for the refusal.
    const Case cases[] = {
        {"unknown parent", &alice, unknown, 404, "M_NOT_FOUND"},
        {"stranger to the room", &dave, relations_path(""), 404, "M_NOT_FOUND"},
        {"unknown room", &alice,
         v1 + "/rooms/" + segment("!nowhere:localhost") + "/relations/" + segment(c.root), 404,
         "M_NOT_FOUND"},
        {"bad direction", &alice, relations_path("", "dir=sideways"), 400, "M_INVALID_PARAM"},
        {"bad recurse", &alice, relations_path("", "recurse=yes"), 400, "M_INVALID_PARAM"},
        {"bad token", &alice, relations_path("", "from=page2"), 400, "M_INVALID_PARAM"},
        {"bad limit", &alice, relations_path("", "limit=many"), 400, "M_INVALID_PARAM"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        expect_error(test.user->get(test.path), test.status, test.errcode);
    }
}

// What every endpoint must bundle on the root, as `user` sees it.
void expect_root_bundle(const json& root, const Conversation& c, bool participated) {
    // A failed ASSERT leaves only this helper, not the calling test. It has to come first because
    // the const lookups below need the key to exist.
    ASSERT_TRUE(root["unsigned"].contains("m.relations")) << root;
    const auto& relations = root["unsigned"]["m.relations"];
    const auto& thread = relations["m.thread"];
    // Only the two replies count; the edits, the reaction and the reference relate to the root in
    // other ways.
    EXPECT_EQ(thread["count"], 2);
    EXPECT_EQ(thread["current_user_participated"], participated);
    // Still reply2, although two edits and a reference to the root were appended after it.
    EXPECT_EQ(thread["latest_event"]["event_id"], c.reply2);
    EXPECT_EQ(thread["latest_event"]["content"]["body"], "Grazie");
    // The newest edit by the original sender; someone else's edit is no edit.
    EXPECT_EQ(relations["m.replace"]["event_id"], c.edit2);
    // foreign_edit is newer than edit2, so choosing by time without comparing senders would give
    // "Nessuno" here.
    EXPECT_EQ(relations["m.replace"]["content"]["m.new_content"]["body"],
              "Chi porta il pane e il vino?");
    // The whole object is compared, so a reference entry may carry nothing but its event_id. The
    // nested braces build an array holding one object.
    EXPECT_EQ(relations["m.reference"], (json{{"chunk", {{{"event_id", c.reference}}}}}));
    // Reactions are never bundled.
    EXPECT_FALSE(relations.contains("m.annotation"));
    // The original content stays as it was sent.
    EXPECT_EQ(root["content"]["body"], "Chi porta il pane?");
}

// The result points into the given array, which must outlive it. It is null when no event has the
// ID, so callers assert on it before dereferencing.
const json* find_event(const json& events, const std::string& id) {
    for (const auto& event : events)
        if (event["event_id"] == id)
            return &event;
    return nullptr;
}

TEST_F(FixtureRelationsTest, EveryEndpointBundlesTheSameAggregations) {
    const auto room = segment(c.room_id);
    // Alice wrote reply2 and has taken part in the thread. Carol only reacted to a reply, which
    // does not count, so the flag must differ between the two.
    for (auto* user : {&alice, &carol}) {
        SCOPED_TRACE(user->user_id());
        const bool participated = user == &alice;
        expect_root_bundle(
            user->get(v3 + "/rooms/" + room + "/event/" + segment(c.root)).json_body(), c,
            participated);
        // The limit is generous, so that the root is still on the page behind everything sent
        // after it and the state events of the room.
        const auto page = user->get(v3 + "/rooms/" + room + "/messages?dir=b&limit=50").json_body();
        ASSERT_NE(find_event(page["chunk"], c.root), nullptr);
        expect_root_bundle(*find_event(page["chunk"], c.root), c, participated);
        // The context is taken around the newest message, which puts the root among the events
        // before it.
        const auto context =
            user->get(v3 + "/rooms/" + room + "/context/" + segment(c.plain) + "?limit=50")
                .json_body();
        ASSERT_NE(find_event(context["events_before"], c.root), nullptr) << context;
        expect_root_bundle(*find_event(context["events_before"], c.root), c, participated);
        // The room has a single thread at this point, so its root is the first entry; at() throws
        // if the list is empty.
        expect_root_bundle(user->get(v1 + "/rooms/" + room + "/threads").json_body()["chunk"].at(0),
                           c, participated);
        // An empty include list asks for no state events, since only the timeline is looked at.
        const auto synced = user->sync({{"room_subscriptions",
                                         {{c.room_id,
                                           {{"timeline_limit", 50},
                                            {"required_state", {{"include", json::array()}}}}}}}})
                                .json_body();
        const auto& timeline = synced["rooms"][c.room_id]["timeline"];
        ASSERT_NE(find_event(timeline, c.root), nullptr) << synced;
        expect_root_bundle(*find_event(timeline, c.root), c, participated);
    }
    // A reply carries what relates to it too, here a reaction only: nothing to bundle.
    const auto reply = alice.get(v3 + "/rooms/" + room + "/event/" + segment(c.reply1)).json_body();
    // The whole m.relations key must be missing, not present with an empty object.
    EXPECT_FALSE(reply["unsigned"].contains("m.relations")) << reply;
}

TEST_F(FixtureRelationsTest, RedactionsUndoWhatTheyBreak) {
    const auto room = segment(c.room_id);
    // Fetches anew on each call, because every redaction changes what is bundled.
    const auto root = [&] {
        return alice.get(v3 + "/rooms/" + room + "/event/" + segment(c.root)).json_body();
    };
    // The three events redacted below are all Alice's own. The ASSERT ends only the lambda, so the
    // test goes on after a failed redaction.
    const auto redact = [&](const std::string& id, const std::string& txn) {
        ASSERT_EQ(
            alice.put(v3 + "/rooms/" + room + "/redact/" + segment(id) + "/" + txn, json::object())
                .status,
            200);
    };
    // The newest edit gone, the one before it counts again.
    redact(c.edit2, "r1");
    // foreign_edit is now the newest edit left, yet edit1 must win because Alice sent the root.
    EXPECT_EQ(root()["unsigned"]["m.relations"]["m.replace"]["event_id"], c.edit1);
    // A thread reply gone leaves a shorter thread whose latest reply is the one before.
    redact(c.reply2, "r2");
    const auto thread = root()["unsigned"]["m.relations"]["m.thread"];
    EXPECT_EQ(thread["count"], 1);
    EXPECT_EQ(thread["latest_event"]["event_id"], c.reply1);
    // The child listing has to agree with the bundle: a redacted reply no longer counts as a child
    // by m.thread.
    EXPECT_EQ(ids_of(alice.get(relations_path("/m.thread")).json_body()["chunk"]),
              std::vector<std::string>{c.reply1});
    // The root gone: its edits are no longer bundled, its thread still is.
    redact(c.root, "r3");
    const auto redacted = root();
    // The lookup of m.relations relies on the thread still being bundled on the redacted root.
    EXPECT_FALSE(redacted["unsigned"]["m.relations"].contains("m.replace")) << redacted;
    EXPECT_EQ(redacted["unsigned"]["m.relations"]["m.thread"]["count"], 1);
}

TEST_F(FixtureRelationsTest, EditsWithTheSameTimeAreOrderedByEventId) {
    std::string first, second;
    server.with_state([&](HomeserverState& state) {
        HistoryBuilder history(state, c.room_id);
        first = history.edit(alice.user_id(), c.plain, "uno");
        second = history.edit(alice.user_id(), c.plain, "due");
        auto& room = state.data.rooms.at(c.room_id);
        // The last event is the second edit. The timestamp is copied out, so writing to another
        // event next does not touch it.
        const auto ts = room.events.back().event["origin_server_ts"];
        // event_index gives the position of an event in room.events. With both times equal,
        // nothing but the event ID can decide between the edits.
        room.events[room.event_index.at(first)].event["origin_server_ts"] = ts;
    });
    // Carol's message, edited by Alice: no valid edit at all.
    const auto plain =
        alice.get(v3 + "/rooms/" + segment(c.room_id) + "/event/" + segment(c.plain)).json_body();
    EXPECT_FALSE(plain["unsigned"].contains("m.relations")) << plain;

    server.with_state([&](HomeserverState& state) {
        HistoryBuilder history(state, c.room_id);
        // The same setup on a message Alice wrote herself, so both edits are valid and the tie
        // really has to be broken.
        const auto own = history.text(alice.user_id(), "mio");
        first = history.edit(alice.user_id(), own, "uno");
        second = history.edit(alice.user_id(), own, "due");
        auto& room = state.data.rooms.at(c.room_id);
        const auto ts = room.events.back().event["origin_server_ts"];
        room.events[room.event_index.at(first)].event["origin_server_ts"] = ts;
        c.plain = own;
    });
    const auto own =
        alice.get(v3 + "/rooms/" + segment(c.room_id) + "/event/" + segment(c.plain)).json_body();
    // Strings compare character by character, so of "$a" and "$b" the edit "$b" wins. Taking the
    // maximum keeps the test independent of which edit got the greater ID.
    EXPECT_EQ(own["unsigned"]["m.relations"]["m.replace"]["event_id"], std::max(first, second));
}

TEST_F(FixtureRelationsTest, ThreadsAreListedByLatestActivityAndFilteredByParticipation) {
    std::string other_root;
    server.with_state([&](HomeserverState& state) {
        HistoryBuilder history(state, c.room_id);
        // Both the root and its only reply are Carol's, so neither Alice nor Bob takes part in
        // this thread.
        other_root = history.text(carol.user_id(), "Chi viene al mare?");
        history.thread_reply(carol.user_id(), other_root, "Io no");
    });
    const auto threads = v1 + "/rooms/" + segment(c.room_id) + "/threads";
    EXPECT_EQ(ids_of(alice.get(threads).json_body()["chunk"]),
              (std::vector<std::string>{other_root, c.root}));
    // Bob only replied in the first thread; Carol started the second.
    EXPECT_EQ(ids_of(bob.get(threads + "?include=participated").json_body()["chunk"]),
              std::vector<std::string>{c.root});
    // Her reaction to reply1 does not make her a participant of the first thread.
    EXPECT_EQ(ids_of(carol.get(threads + "?include=participated").json_body()["chunk"]),
              std::vector<std::string>{other_root});

    // A new reply moves its thread to the top.
    server.with_state([&](HomeserverState& state) {
        // The older root now has the newest reply, so the order checked next cannot come from
        // sorting by the age of the roots.
        HistoryBuilder(state, c.room_id).thread_reply(bob.user_id(), c.root, "Anche io");
    });
    // Two threads and a limit of 1 make exactly two pages; the second is full but must not offer
    // another token.
    const auto first = alice.get(threads + "?limit=1").json_body();
    EXPECT_EQ(ids_of(first["chunk"]), std::vector<std::string>{c.root});
    ASSERT_TRUE(first.contains("next_batch"));
    const auto second =
        alice.get(threads + "?limit=1&from=" + segment(first["next_batch"])).json_body();
    EXPECT_EQ(ids_of(second["chunk"]), std::vector<std::string>{other_root});
    EXPECT_FALSE(second.contains("next_batch"));

    UserClient dave(server, "dave");
    struct Case {
        const char* name;
        UserClient* user;
        // Holds its own question mark, unlike the queries given to relations_path, because it is
        // appended directly to the threads path.
        std::string query;
        long status;
        const char* errcode;
    };
    const Case cases[] = {
        {"unknown include", &alice, "?include=mine", 400, "M_INVALID_PARAM"},
        {"limit of nought", &alice, "?limit=0", 400, "M_INVALID_PARAM"},
        {"unknown token", &alice, "?from=next_batch_token", 400, "M_INVALID_PARAM"},
        {"stranger", &dave, "", 403, "M_FORBIDDEN"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        expect_error(test.user->get(threads + test.query), test.status, test.errcode);
    }
    // An unknown room gets the same answer as a room the user is not in, whereas the relations
    // endpoint uses 404 for both.
    expect_error(alice.get(v1 + "/rooms/" + segment("!nowhere:localhost") + "/threads"), 403,
                 "M_FORBIDDEN");
    // Kept for the end because it takes away Carol's membership, which her request for
    // participated threads needed.
    server.with_state([&](HomeserverState& state) {
        auto& room = state.data.rooms.at(c.room_id);
        set_membership(state, room, alice.user_id(), carol.user_id(), "ban");
    });
    expect_error(carol.get(threads), 403, "M_FORBIDDEN");
}

} // namespace
} // namespace pomeli::testing
