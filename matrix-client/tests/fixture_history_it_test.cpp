// The fixture homeserver's room history over real HTTPS: paging back to a room's start and
// forward again with no gap or duplicate, tokens shared with sliding sync, limits, filters,
// lazy-loaded members, history visibility, single events with their context, and the errors a
// client meets.
#include "testing/homeserver/fixture_homeserver.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"
#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/history_builder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// A std::string rather than a bare literal, so that `v3 + "/rooms/"` concatenates; two literals
// cannot be added.
const std::string v3 = "/_matrix/client/v3";

// Both checks are EXPECTs, so a mismatch is reported and the calling loop goes on to its next
// case. A JSON object without `errcode` compares as the empty string and fails the check instead
// of throwing.
void expect_error(const Reply& reply, long status, std::string_view errcode) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.json_body().value("errcode", ""), errcode) << reply.body;
}

// Encodes the room ID but appends the query as given. Callers must pass tokens and filters through
// segment() themselves, or an `&` or `{` in a value would change or break the query.
std::string messages_path(const std::string& room_id, const std::string& query) {
    return v3 + "/rooms/" + segment(room_id) + "/messages?" + query;
}

// Every event ID of the room, oldest first, as the server keeps them.
std::vector<std::string> stored_ids(FixtureHomeserver& server, const std::string& room_id) {
    // The IDs are copied out inside the callback, so the result holds no reference into the
    // server's state. rooms.at() throws for a room the server does not have.
    std::vector<std::string> out;
    server.with_state([&](HomeserverState& state) {
        for (const auto& stored : state.data.rooms.at(room_id).events)
            out.push_back(stored.event["event_id"]);
    });
    return out;
}

// Keeps the order of the array it is given, which is what lets the tests compare paging direction
// as well as content.
std::vector<std::string> ids_of(const json& events) {
    std::vector<std::string> out;
    for (const auto& event : events)
        out.push_back(event["event_id"]);
    return out;
}

// What walk() gathered over a run of pages: the IDs joined in serving order, and how many pages
// answered 200, so a test can check that the server did not hand out an extra empty page at the
// end.
struct Walk {
    std::vector<std::string> ids; // in the order served
    std::size_t pages = 0;
    std::optional<std::string> last_end;
};

// Follows `end` until the server gives none; each page must answer 200.
Walk walk(UserClient& user, const std::string& room_id, const std::string& dir,
          std::optional<std::string> from, int limit) {
    // With no `from` the first request leaves the parameter out and the server picks the starting
    // point for the direction. From then on the loop feeds the previous page's `end` back in, so a
    // gap or a duplicate between pages shows up in `ids`.
    Walk out;
    for (;;) {
        std::string query = "dir=" + dir + "&limit=" + std::to_string(limit);
        if (from)
            query += "&from=" + segment(*from);
        const auto reply = user.get(messages_path(room_id, query));
        EXPECT_EQ(reply.status, 200) << reply.body;
        const auto page = reply.json_body();
        // A failed page ends the walk without being counted, since the status test short-circuits
        // the increment. The bound of 1000 pages stops a server that keeps giving `end` from
        // looping the test forever.
        if (reply.status != 200 || ++out.pages > 1000)
            return out;
        // A page must say it starts exactly where it was asked to start; otherwise the joined
        // pages would not prove continuity. The first page of a walk without `from` has nothing to
        // compare with.
        if (from) {
            EXPECT_EQ(page["start"], *from);
        }
        for (const auto& id : ids_of(page["chunk"]))
            out.ids.push_back(id);
        // A missing `end` is the sole sign that the walk is complete. An empty chunk is not one,
        // because a page may serve nothing and still give a token.
        if (!page.contains("end"))
            return out;
        out.last_end = page["end"];
        from = page["end"].get<std::string>();
    }
}

// GoogleTest builds a new fixture object for each test, so rooms, tokens and users never carry
// over. The server is declared before the clients because they are constructed from it and must be
// destroyed before it.
class FixtureHistoryTest : public ::testing::Test {
  protected:
    FixtureHomeserver server;
    UserClient alice{server, "alice"};
    UserClient bob{server, "bob"};
};

TEST_F(FixtureHistoryTest, PagingBackFromSyncReachesTheStartAndForwardComesBackWithoutGaps) {
    std::string room_id;
    // The room is built straight in the server's state instead of by HTTP requests, so a long
    // history costs no round trips.
    server.with_state([&](HomeserverState& state) {
        AccountBuilder account(state, alice.user_id());
        room_id = account.named_room("Orto", {bob.user_id()}, 57);
    });
    // The server's own list is the reference for the rest of the test. The expected pages are
    // slices of it, so the test need not know how many state events the builder adds to the
    // messages.
    const auto all = stored_ids(server, room_id);

    // One list whose window, 0 to 0, holds a single room, with the four newest events as its
    // timeline. No state is asked for, as the test needs just the timeline and its token.
    const auto synced = alice.sync({{"lists",
                                     {{"all",
                                       {{"ranges", {{0, 0}}},
                                        {"timeline_limit", 4},
                                        {"required_state", {{"include", json::array()}}}}}}}});
    ASSERT_EQ(synced.status, 200) << synced.body;
    const auto answer = synced.json_body();
    const auto& room = answer["rooms"][room_id];
    // `limited` says that older events were left out of the timeline. It is asserted before the
    // walk because `prev_batch` is worth following only if something lies behind it.
    ASSERT_EQ(room["limited"], true);
    const auto timeline = ids_of(room["timeline"]);
    ASSERT_EQ(timeline, std::vector<std::string>(all.end() - 4, all.end()));

    // Back from the sync's own token: everything before its timeline, newest first, each once.
    const auto back = walk(alice, room_id, "b", room["prev_batch"].get<std::string>(), 10);
    // Reversed and with the four newest skipped: exactly what lies before the timeline, newest
    // first. If the token pointed one event off, this list would show a repeat or a hole at the
    // seam.
    std::vector<std::string> expected(all.rbegin() + 4, all.rend());
    EXPECT_EQ(back.ids, expected);
    // Rounds up: 61 remaining events need (61 + 9) / 10 = 7 pages, and 60 need 6. The second case
    // matters, because a full last page must already leave out `end` rather than send the client
    // to fetch an empty page.
    EXPECT_EQ(back.pages, (expected.size() + 9) / 10);

    // Forward from the room's start to its newest event.
    const auto forward = walk(alice, room_id, "f", std::nullopt, 7);
    // A page size of 7 puts the page borders in other places than the backward walk did, and the
    // whole history must still come out once and in order.
    EXPECT_EQ(forward.ids, all);

    // Forward from a backward page's `end` serves that page again, oldest first, then the rest.
    const auto page =
        alice
            .get(messages_path(room_id, "dir=b&limit=10&from=" +
                                            segment(room["prev_batch"].get<std::string>())))
            .json_body();
    const auto again = walk(alice, room_id, "f", page["end"].get<std::string>(), 100);
    // The page's `end` lies before the ten events that precede the timeline. Going forward from it
    // gives those ten and then the four of the timeline, hence the last 14.
    EXPECT_EQ(again.ids, std::vector<std::string>(all.end() - 14, all.end()));
}

TEST_F(FixtureHistoryTest, TheNewestPageComesWithoutFromAndStopsAtTo) {
    const auto room_id = alice.create_room({{"name", "Orto"}});
    for (int i = 0; i < 5; ++i)
        alice.send_text(room_id, "prima " + std::to_string(i));
    // Without `from`, a backward page begins at the newest end of the room. Its `start` therefore
    // marks the place just after the last event sent so far, and the page's content does not
    // matter here.
    const auto before = alice.get(messages_path(room_id, "dir=b&limit=1")).json_body();
    const std::string mark = before["start"];
    // Sent after the mark was taken, so these three are exactly what lies between it and the
    // room's newest end.
    std::vector<std::string> later;
    for (int i = 0; i < 3; ++i)
        later.push_back(alice.send_text(room_id, "dopo " + std::to_string(i)));

    const auto newest = alice.get(messages_path(room_id, "dir=b&limit=2")).json_body();
    // Newest first, so the third message comes before the second. The first is left for the next
    // page, along with everything older, which is why `end` must be there.
    EXPECT_EQ(ids_of(newest["chunk"]), (std::vector<std::string>{later[2], later[1]}));
    EXPECT_TRUE(newest.contains("end"));

    // Between a token taken earlier and now: only what came since.
    const auto since =
        alice.get(messages_path(room_id, "dir=b&limit=50&to=" + segment(mark))).json_body();
    // The limit of 50 is far above three, so it is `to` that stops the page. The event just before
    // the mark must not slip in.
    EXPECT_EQ(ids_of(since["chunk"]), (std::vector<std::string>{later[2], later[1], later[0]}));
    const auto ahead =
        alice.get(messages_path(room_id, "dir=f&limit=50&from=" + segment(mark))).json_body();
    // The same token read the other way gives the same three events in sending order: a token is a
    // place between events and belongs to no direction.
    EXPECT_EQ(ids_of(ahead["chunk"]), later);
    EXPECT_FALSE(ahead.contains("end")) << "nothing newer yet";

    // A limit of nought serves nothing but keeps the place.
    const auto none =
        alice.get(messages_path(room_id, "dir=b&limit=0&from=" + segment(mark))).json_body();
    // With nothing served, `end` has to equal `from`. A client that continues from it then loses
    // no event.
    EXPECT_TRUE(none["chunk"].empty());
    EXPECT_EQ(none["end"], mark);
}

TEST_F(FixtureHistoryTest, LongPagesAreCappedAndTheDefaultIsTen) {
    std::string room_id;
    server.with_state([&](HomeserverState& state) {
        room_id = AccountBuilder(state, alice.user_id()).named_room("Lunga", {}, 1200);
    });
    // Without `limit` a page holds ten events.
    EXPECT_EQ(alice.get(messages_path(room_id, "dir=b")).json_body()["chunk"].size(), 10u);
    const auto capped = alice.get(messages_path(room_id, "dir=b&limit=5000")).json_body();
    // A limit above the cap is lowered, not refused. The room holds more than 1000 events, so the
    // cut page must still give `end` for the client to go on from.
    EXPECT_EQ(capped["chunk"].size(), 1000u);
    EXPECT_TRUE(capped.contains("end"));
}

// Three members join, but the newest three events are the texts of Alice and Bob. Carol's absence
// from `state` shows that membership follows the senders on the page and not the room's member
// list.
TEST_F(FixtureHistoryTest, LazyLoadingSendsTheMembersOfThePagesSenders) {
    const auto room_id = alice.create_room({{"preset", "public_chat"}});
    ASSERT_EQ(bob.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    UserClient carol(server, "carol");
    ASSERT_EQ(carol.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    alice.send_text(room_id, "uno");
    bob.send_text(room_id, "due");
    bob.send_text(room_id, "tre");

    // The filter is JSON inside a query string, so its braces and quotes have to be encoded.
    const std::string filter = segment(R"({"lazy_load_members":true})");
    const auto page =
        alice.get(messages_path(room_id, "dir=b&limit=3&filter=" + filter)).json_body();
    std::set<std::string> members;
    for (const auto& event : page["state"]) {
        EXPECT_EQ(event["type"], "m.room.member");
        EXPECT_EQ(event["content"]["membership"], "join");
        members.insert(event["state_key"]);
    }
    // Bob sent two of the three events and stands once in the set. The request below, without the
    // filter, must have no `state` key at all rather than an empty one.
    EXPECT_EQ(members, (std::set<std::string>{alice.user_id(), bob.user_id()}));
    EXPECT_FALSE(alice.get(messages_path(room_id, "dir=b&limit=3")).json_body().contains("state"));
}

TEST_F(FixtureHistoryTest, FiltersPickTheEventsServed) {
    const auto room_id = alice.create_room({{"preset", "public_chat"}});
    ASSERT_EQ(bob.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    std::string uno, image, due, reaction;
    server.with_state([&](HomeserverState& state) {
        // One event of each kind the filters must tell apart: texts by two senders, an image that
        // carries a URL, and a reaction whose type is outside the `m.room.` family. The IDs are
        // kept so the cases can name them.
        HistoryBuilder history(state, room_id);
        uno = history.text(alice.user_id(), "uno");
        image = history.image(alice.user_id(), "foto.jpg");
        due = history.text(bob.user_id(), "due");
        reaction = history.react(bob.user_id(), uno, "👍");
    });
    // `want` lists the events oldest first, matching the `dir=f` request that the loop sends.
    struct Case {
        const char* name;
        json filter;
        std::vector<std::string> want;
    };
    // The room also holds state events from its creation and Bob's join. That is why the sender
    // cases and the last one also name `m.room.message`; without it, events such as Bob's own join
    // would count as his.
    const Case cases[] = {
        {"by type", {{"types", {"m.room.message"}}}, {uno, image, due}},
        {"every type but a family", {{"not_types", {"m.room.*"}}}, {reaction}},
        {"a star inside a type", {{"types", {"m.*tion"}}}, {reaction}},
        {"by sender", {{"types", {"m.room.message"}}, {"senders", {bob.user_id()}}}, {due}},
        {"all senders but one",
         {{"types", {"m.room.message"}}, {"not_senders", {bob.user_id()}}},
         {uno, image}},
        {"exclusion wins", {{"types", {"m.room.message"}}, {"not_types", {"m.room.message"}}}, {}},
        {"with a URL", {{"contains_url", true}}, {image}},
        {"messages without one",
         {{"types", {"m.room.message"}}, {"contains_url", false}},
         {uno, due}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto page =
            alice.get(messages_path(room_id, "dir=f&limit=100&filter=" + segment(c.filter.dump())))
                .json_body();
        EXPECT_EQ(ids_of(page["chunk"]), c.want);
        // Even the case that matches nothing must leave out `end`. The server has looked through
        // the room to its newest event, so an empty chunk here means finished, not more to come.
        EXPECT_FALSE(page.contains("end"));
    }
    // Around an event the filter picks its neighbours, never the event itself.
    const auto context = alice
                             .get(v3 + "/rooms/" + segment(room_id) + "/context/" + segment(image) +
                                  "?filter=" + segment(R"({"types":["m.reaction"]})"))
                             .json_body();
    // The image is not a reaction, yet it is served as the event asked for. The text before it and
    // the one after it are dropped, so just the reaction is left among the neighbours.
    EXPECT_EQ(context["event"]["event_id"], image);
    EXPECT_TRUE(context["events_before"].empty());
    EXPECT_EQ(ids_of(context["events_after"]), std::vector<std::string>{reaction});
}

// Carol is invited, joins and leaves while the room's visibility is one setting throughout;
// what she may page through afterwards depends on it.
TEST_F(FixtureHistoryTest, HistoryVisibilityDecidesWhatAMemberPagesThrough) {
    // `seen` holds message bodies, each named after the moment it was sent, so a row reads as the
    // stretch of history that the setting opens to Carol.
    struct Case {
        const char* visibility;
        std::vector<std::string> seen;
        std::size_t own_memberships; // of her invite, join and leave
    };
    // Under `shared` she sees what was sent before she came but nothing after she left. `invited`
    // starts at her invite, `joined` at her join, and `world_readable` leaves nothing out.
    const Case cases[] = {
        {"world_readable", {"before", "invited", "joined", "left"}, 3},
        {"shared", {"before", "invited", "joined"}, 3},
        {"invited", {"invited", "joined"}, 3},
        // The invite came while she was neither joined nor allowed to see it.
        {"joined", {"joined"}, 2},
    };
    // One Carol serves all the cases, which works because each makes a new room: her leave in one
    // does not touch her membership in the next.
    UserClient carol(server, "carol");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.visibility);
        const auto room_id = alice.create_room({{"preset", "public_chat"}});
        // Set before the first message, so that the one setting covers all that follows. The path
        // ends in a slash because the event's state key is empty.
        ASSERT_EQ(alice
                      .put(v3 + "/rooms/" + segment(room_id) + "/state/m.room.history_visibility/",
                           {{"history_visibility", c.visibility}})
                      .status,
                  200);
        // The order of these steps is the test: one message falls into each stage of Carol's
        // membership, from stranger to invited, joined and gone.
        alice.send_text(room_id, "before");
        ASSERT_EQ(
            alice
                .post(v3 + "/rooms/" + segment(room_id) + "/invite", {{"user_id", carol.user_id()}})
                .status,
            200);
        alice.send_text(room_id, "invited");
        ASSERT_EQ(carol.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
        alice.send_text(room_id, "joined");
        ASSERT_EQ(carol.post(v3 + "/rooms/" + segment(room_id) + "/leave", json::object()).status,
                  200);
        alice.send_text(room_id, "left");

        // Read after she has left, so the server has to judge each event by her standing when it
        // was sent, not by her standing now.
        const auto page = carol.get(messages_path(room_id, "dir=f&limit=100")).json_body();
        std::vector<std::string> seen;
        std::size_t own_memberships = 0;
        for (const auto& event : page["chunk"]) {
            if (event["type"] == "m.room.message")
                seen.push_back(event["content"]["body"]);
            // Adds the comparison as 0 or 1. The && keeps `state_key` from being read on events
            // that are not memberships, as messages do not have one.
            own_memberships +=
                event["type"] == "m.room.member" && event["state_key"] == carol.user_id();
        }
        EXPECT_EQ(seen, c.seen);
        // Her join and leave are hers to see whatever the setting.
        EXPECT_EQ(own_memberships, c.own_memberships);
        // In three of the four cases the last message is withheld from her. The page must still
        // end without a token, as nothing more in that direction is hers to see.
        EXPECT_FALSE(page.contains("end"));
    }
}

TEST_F(FixtureHistoryTest, StrangersMayReadOnlyWorldReadableRooms) {
    const auto open = alice.create_room({{"preset", "public_chat"}});
    ASSERT_EQ(alice
                  .put(v3 + "/rooms/" + segment(open) + "/state/m.room.history_visibility/",
                       {{"history_visibility", "world_readable"}})
                  .status,
              200);
    const auto text = alice.send_text(open, "per tutti");
    // Bob never joins. The room's setting alone lets him read, and he gets the newest event just
    // as a member would.
    const auto page = bob.get(messages_path(open, "dir=b&limit=1")).json_body();
    EXPECT_EQ(ids_of(page["chunk"]), std::vector<std::string>{text});

    // The preset lets anyone join, but being able to join is not being able to read: Bob is
    // refused until he is a member or the room is world readable.
    const auto closed = alice.create_room({{"preset", "public_chat"}});
    expect_error(bob.get(messages_path(closed, "dir=b")), 403, "M_FORBIDDEN");
    // An unknown room looks no different from a closed one.
    expect_error(bob.get(messages_path("!nowhere:localhost", "dir=b")), 403, "M_FORBIDDEN");
}

TEST_F(FixtureHistoryTest, SingleEventsAndTheirContextShowOnlyWhatTheUserMaySee) {
    const auto room_id = alice.create_room({{"preset", "public_chat"}});
    const auto room = v3 + "/rooms/" + segment(room_id);
    // With `joined`, Bob's history starts at his own join. The setting has to be in place before
    // the hidden message is sent.
    ASSERT_EQ(
        alice.put(room + "/state/m.room.history_visibility/", {{"history_visibility", "joined"}})
            .status,
        200);
    const auto hidden = alice.send_text(room_id, "prima di Bob");
    ASSERT_EQ(bob.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    // Six messages, so that a context of four around m[2] has neighbours on both sides and still
    // leaves m[5] unserved for the tokens to find.
    std::vector<std::string> m;
    for (int i = 0; i < 6; ++i)
        m.push_back(alice.send_text(room_id, "m" + std::to_string(i)));

    EXPECT_EQ(bob.get(room + "/event/" + segment(m[2])).json_body()["content"]["body"], "m2");
    UserClient carol(server, "carol");
    // The user is a pointer so that a row can choose who asks. Alice's view is not among them,
    // since she may see everything here.
    struct Case {
        const char* name;
        UserClient* user;
        std::string path;
        long status;
        const char* errcode;
    };
    // A single event that the user may not see answers exactly like one that does not exist, so
    // the reply does not reveal which it is. The context endpoint differs for strangers: they are
    // refused with 403 for the room, while a member asking about a hidden event gets 404.
    const Case cases[] = {
        {"event from before joining", &bob, room + "/event/" + segment(hidden), 404, "M_NOT_FOUND"},
        {"unknown event", &bob, room + "/event/" + segment("$nope"), 404, "M_NOT_FOUND"},
        {"stranger's event", &carol, room + "/event/" + segment(m[2]), 404, "M_NOT_FOUND"},
        {"event of an unknown room", &bob,
         v3 + "/rooms/" + segment("!nowhere:localhost") + "/event/" + segment(m[2]), 404,
         "M_NOT_FOUND"},
        {"context of an event from before joining", &bob, room + "/context/" + segment(hidden), 404,
         "M_NOT_FOUND"},
        {"stranger's context", &carol, room + "/context/" + segment(m[2]), 403, "M_FORBIDDEN"},
        {"context with a bad limit", &bob, room + "/context/" + segment(m[2]) + "?limit=x", 400,
         "M_INVALID_PARAM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(c.user->get(c.path), c.status, c.errcode);
    }

    // The limit is shared between both sides.
    const auto context = bob.get(room + "/context/" + segment(m[2]) + "?limit=4").json_body();
    // A limit of 4 gives two on each side. Both lists run outward from the event: m[1], m[0]
    // before it and m[3], m[4] after it.
    EXPECT_EQ(context["event"]["event_id"], m[2]);
    EXPECT_EQ(ids_of(context["events_before"]), (std::vector<std::string>{m[1], m[0]}));
    EXPECT_EQ(ids_of(context["events_after"]), (std::vector<std::string>{m[3], m[4]}));
    std::set<std::string> state_types;
    // Type and state key are joined into one string so that a set can be searched for a particular
    // state event. The creation event has an empty key, hence the bare trailing bar below.
    for (const auto& event : context["state"])
        state_types.insert(event["type"].get<std::string>() + "|" +
                           event["state_key"].get<std::string>());
    EXPECT_TRUE(state_types.contains("m.room.create|"));
    EXPECT_TRUE(state_types.contains("m.room.member|" + bob.user_id()));

    // Its tokens continue on /messages: backwards to Bob's join, where his history starts,
    // forwards to the newest message.
    const auto back =
        bob.get(messages_path(room_id, "dir=b&limit=50&from=" + segment(context["start"])))
            .json_body();
    // Asserted because the next lines read the first element. The context's `start` lies before
    // m[0], so the next older event is Bob's own join.
    ASSERT_FALSE(back["chunk"].empty());
    EXPECT_EQ(back["chunk"][0]["type"], "m.room.member");
    EXPECT_EQ(back["chunk"][0]["state_key"], bob.user_id());
    // Older events exist in the room, but Bob may not see them. Giving him `end` would send him
    // after pages that hold nothing for him and tell him that something is there.
    EXPECT_FALSE(back.contains("end"));
    const auto forward =
        bob.get(messages_path(room_id, "dir=f&limit=50&from=" + segment(context["end"])))
            .json_body();
    // The context's `end` lies after m[4], so just m[5] is left; m[3] and m[4] must not be served
    // again.
    EXPECT_EQ(ids_of(forward["chunk"]), std::vector<std::string>{m[5]});

    // Lazy loading keeps only the members who sent what was returned.
    const auto lazy = bob.get(room + "/context/" + segment(m[2]) +
                              "?limit=4&filter=" + segment(R"({"lazy_load_members":true})"))
                          .json_body();
    // Alice sent m[0] to m[4], so she is the one member kept. Bob is left out although he is the
    // one asking and his membership was in the full state above.
    std::set<std::string> members;
    for (const auto& event : lazy["state"])
        if (event["type"] == "m.room.member")
            members.insert(event["state_key"]);
    EXPECT_EQ(members, std::set<std::string>{alice.user_id()});
}

TEST_F(FixtureHistoryTest, MalformedRequestsAreRefused) {
    const auto room_id = alice.create_room({{"name", "Orto"}});
    struct Case {
        const char* name;
        std::string query;
        long status;
        const char* errcode;
    };
    // Each query has one thing wrong, so the answer can have no other cause. `%7B` decodes to a
    // lone `{`, which is unfinished JSON. A negative limit is refused, unlike one that is too
    // large, which is lowered to the cap.
    const Case cases[] = {
        {"no direction", "limit=3", 400, "M_MISSING_PARAM"},
        {"unknown direction", "dir=x", 400, "M_INVALID_PARAM"},
        {"negative limit", "dir=b&limit=-1", 400, "M_INVALID_PARAM"},
        {"limit not a number", "dir=b&limit=dieci", 400, "M_INVALID_PARAM"},
        {"token of another kind", "dir=b&from=s72594_4483_1934", 400, "M_INVALID_PARAM"},
        {"token from the future", "dir=b&from=t999999", 400, "M_INVALID_PARAM"},
        {"broken to token", "dir=f&to=t", 400, "M_INVALID_PARAM"},
        {"filter not JSON", "dir=b&filter=%7B", 400, "M_INVALID_PARAM"},
        {"lazy loading not a boolean", "dir=b&filter=" + segment(R"({"lazy_load_members":1})"), 400,
         "M_INVALID_PARAM"},
        {"types not a list", "dir=b&filter=" + segment(R"({"types":"m.room.message"})"), 400,
         "M_INVALID_PARAM"},
        {"senders of another kind", "dir=b&filter=" + segment(R"({"senders":[1]})"), 400,
         "M_INVALID_PARAM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_error(alice.get(messages_path(room_id, c.query)), c.status, c.errcode);
    }
    // Uses call() to send a token of its own instead of Alice's. The query is well formed, so the
    // 401 can come from the token alone.
    expect_error(alice.call({.path = messages_path(room_id, "dir=b"), .access_token = "nobody"}),
                 401, "M_UNKNOWN_TOKEN");
}

} // namespace
} // namespace pomeli::testing
