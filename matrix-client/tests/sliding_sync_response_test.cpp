// Reading sliding sync answers: what refuses an answer, what is left out of one, and that a
// well-formed answer arrives whole.
#include "matrix-client/src/sync/sliding_sync_response.hpp"

#include "matrix-client/src/core/json_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace pomeli::mx {
namespace {

using nlohmann::json;

// Hand-written JSON answers go through parse_json_limited and then read_sliding_sync_response, and
// the tests sort the results into three kinds: refused as bad_response, accepted with odd parts
// left out, and accepted whole. The two accepting tests share read_ok, which records a failure at
// either step and still returns a response, an empty one if need be, so the caller's own checks go
// on. The refusal test makes both calls itself, because it needs the error that read_ok turns into
// a message.
SlidingSyncResponse read_ok(std::string_view text) {
    auto body = parse_json_limited(text);
    EXPECT_TRUE(body) << text;
    // After a failed parse a null JSON value is read instead, because taking the value of an
    // expected that holds an error is undefined.
    auto read = read_sliding_sync_response(body ? *body : json());
    EXPECT_TRUE(read) << (read ? "" : read.error().detail);
    return read ? std::move(*read) : SlidingSyncResponse{};
}

TEST(SlidingSyncResponse, AnswersTheConnectionCannotTrustAreRefused) {
    struct Case {
        std::string_view name;
        std::string_view body;
    };
    // From the lists cases on, each body carries a non-empty text pos, so the refusal must come
    // from the part named and not from a missing position.
    constexpr Case cases[] = {
        {"not an object", R"([1, 2])"},
        {"no pos", R"({"rooms": {}})"},
        {"pos not a string", R"({"pos": 7})"},
        {"empty pos", R"({"pos": ""})"},
        {"lists not an object", R"({"pos": "p", "lists": []})"},
        {"list without count", R"({"pos": "p", "lists": {"all": {}}})"},
        {"negative count", R"({"pos": "p", "lists": {"all": {"count": -1}}})"},
        {"count as text", R"({"pos": "p", "lists": {"all": {"count": "12"}}})"},
        {"fractional count", R"({"pos": "p", "lists": {"all": {"count": 1.5}}})"},
        {"rooms not an object", R"({"pos": "p", "rooms": ["!a:x"]})"},
        {"extensions not an object", R"({"pos": "p", "extensions": 3})"},
        {"to-device without next_batch", R"({"pos": "p", "extensions": {"to_device": {}}})"},
        {"to-device next_batch not text",
         R"({"pos": "p", "extensions": {"to_device": {"next_batch": 5, "events": []}}})"},
        {"to-device not an object", R"({"pos": "p", "extensions": {"to_device": "x"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto body = parse_json_limited(c.body);
        // The text must parse: the refusal under test belongs to the reader of the answer, not to
        // the JSON parser.
        ASSERT_TRUE(body);
        auto read = read_sliding_sync_response(*body);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, ErrorKind::bad_response);
    }
}

TEST(SlidingSyncResponse, OddRoomsAndEventsAreLeftOutNotFatal) {
    // Wrong parts sit beside good ones at each level, so the checks below show how little is
    // dropped with each: a whole room, one field, or one element of a list.
    auto answer = read_ok(R"({
        "pos": "p1",
        "rooms": {
            "not-a-room": {"name": "x"},
            "!ok:example.org": {
                "name": 5,
                "avatar": null,
                "initial": "yes",
                "timeline": [1, "two", {"type": "m.room.message", "content": {}}, null],
                "required_state": {"type": "m.room.name"},
                "heroes": [{"user_id": "nobody"}, {"user_id": "@bob:example.org",
                            "displayname": 3}],
                "joined_count": -4,
                "bump_stamp": 18446744073709551615,
                "lists": ["all", 3]
            },
            "!notobject:example.org": [],
            "!empty:example.org": {}
        },
        "extensions": {
            "e2ee": {"device_one_time_keys_count": {"signed_curve25519": 50, "bad": -1},
                     "device_lists": {"changed": ["@carol:example.org", "junk", 4]}},
            "account_data": {"global": [{"type": "m.direct", "content": {}},
                                        {"type": "m.x"}, {"content": {}}],
                             "rooms": {"bad": [{"type": "m.tag", "content": {}}],
                                       "!ok:example.org": [{"type": "m.tag", "content": {}}]}},
            "receipts": {"rooms": {"!ok:example.org": {"type": "m.typing", "content": {}},
                                   "!r:example.org": {"type": "m.receipt", "content": {}}}},
            "typing": {"rooms": "no"}
        }
    })");
    EXPECT_EQ(answer.pos, "p1");
    // Two of four entries stay: "not-a-room" is no room ID and "!notobject:example.org" is an
    // array, while an empty object still counts as a room.
    ASSERT_EQ(answer.rooms.size(), 2u);
    ASSERT_TRUE(answer.rooms.contains("!empty:example.org"));
    const auto& room = answer.rooms.at("!ok:example.org");
    EXPECT_FALSE(room.name) << "a name of the wrong type reads as unchanged";
    ASSERT_TRUE(room.avatar);
    EXPECT_FALSE(*room.avatar) << "null removes the avatar";
    EXPECT_FALSE(room.initial);
    // Of the number, the text, the object and the null, the object alone is an event.
    ASSERT_EQ(room.timeline.size(), 1u);
    // A lone object where a list belongs gives no events; it is not taken as a list of one.
    EXPECT_TRUE(room.required_state.empty());
    ASSERT_TRUE(room.heroes);
    // "nobody" lacks the form of a user ID, so that hero goes; Bob's display name is a number, so
    // the name goes and he stays.
    ASSERT_EQ(room.heroes->size(), 1u);
    EXPECT_EQ(room.heroes->front().user_id, "@bob:example.org");
    EXPECT_FALSE(room.heroes->front().display_name);
    EXPECT_FALSE(room.joined_count);
    // The stamp may be negative, as the full answer shows. 18446744073709551615 is 2^64-1, beyond
    // a signed 64-bit integer, and must read as absent instead of wrapping to -1.
    EXPECT_FALSE(room.bump_stamp);
    EXPECT_EQ(room.lists, (std::vector<std::string>{"all"}));

    const auto& e2ee = answer.extensions.e2ee;
    ASSERT_TRUE(e2ee);
    EXPECT_EQ(e2ee->one_time_keys_count,
              (std::map<std::string, std::uint64_t>{{"signed_curve25519", 50}}));
    EXPECT_FALSE(e2ee->unused_fallback_key_types) << "absent is not the same as empty";
    ASSERT_TRUE(e2ee->device_lists);
    EXPECT_EQ(e2ee->device_lists->changed, (std::vector<std::string>{"@carol:example.org"}));
    ASSERT_TRUE(answer.extensions.account_data);
    // One entry lacks content and another lacks a type, so one of three is left.
    EXPECT_EQ(answer.extensions.account_data->global.size(), 1u);
    EXPECT_EQ(answer.extensions.account_data->rooms.size(), 1u);
    ASSERT_EQ(answer.extensions.receipts.size(), 1u);
    // The entry for "!ok:example.org" is of type m.typing, which is not a receipt, so it goes
    // although its room ID is good.
    EXPECT_TRUE(answer.extensions.receipts.contains("!r:example.org"));
    EXPECT_TRUE(answer.extensions.typing.empty());
}

TEST(SlidingSyncResponse, FullAnswerArrivesWhole) {
    auto answer = read_ok(R"({
        "pos": "s58_224",
        "lists": {"all_rooms": {"count": 1337}},
        "rooms": {
            "!sub1:bar": {
                "name": "Alice and Bob", "avatar": "mxc://bar/a", "initial": true, "is_dm": true,
                "membership": "join",
                "required_state": [{"type": "m.room.create", "state_key": "", "content": {},
                                    "sender": "@alice:bar"},
                                   {"type": "m.room.topic", "state_key": ""}],
                "timeline": [{"type": "m.room.message", "content": {"body": "B"}}],
                "prev_batch": "t111", "limited": true, "num_live": 2,
                "joined_count": 41, "invited_count": 1,
                "notification_count": 3, "highlight_count": 1, "bump_stamp": -5,
                "lists": ["all_rooms"]
            },
            "!inv:bar": {"membership": "invite",
                         "invite_state": [{"type": "m.room.name", "state_key": "",
                                           "content": {"name": "Invited"}}]}
        },
        "extensions": {
            "to_device": {"next_batch": "td9", "events": [{"type": "m.room_key", "content": {}}]},
            "e2ee": {"device_unused_fallback_key_types": []},
            "typing": {"rooms": {"!sub1:bar": {"type": "m.typing",
                                               "content": {"user_ids": ["@alice:bar"]}}}}
        }
    })");
    EXPECT_EQ(answer.pos, "s58_224");
    EXPECT_EQ(answer.list_counts, (std::map<std::string, std::uint64_t>{{"all_rooms", 1337}}));
    const auto& room = answer.rooms.at("!sub1:bar");
    EXPECT_TRUE(room.initial);
    EXPECT_EQ(room.name, std::optional<std::string>("Alice and Bob"));
    EXPECT_EQ(room.avatar, std::optional<std::string>("mxc://bar/a"));
    EXPECT_EQ(room.is_dm, true);
    EXPECT_EQ(room.membership, "join");
    // The topic event has no content or sender and is still counted, unlike account data, where an
    // entry lacking content is dropped.
    EXPECT_EQ(room.required_state.size(), 2u);
    EXPECT_EQ(room.timeline.at(0).at("content").at("body"), "B");
    EXPECT_EQ(room.prev_batch, "t111");
    EXPECT_TRUE(room.limited);
    EXPECT_EQ(room.num_live, 2u);
    EXPECT_EQ(room.joined_count, 41u);
    EXPECT_EQ(room.invited_count, 1u);
    EXPECT_EQ(room.notification_count, 3u);
    EXPECT_EQ(room.highlight_count, 1u);
    EXPECT_EQ(room.bump_stamp, -5);
    const auto& invite = answer.rooms.at("!inv:bar");
    ASSERT_TRUE(invite.stripped_state);
    EXPECT_EQ(invite.stripped_state->size(), 1u);
    ASSERT_TRUE(answer.extensions.to_device);
    EXPECT_EQ(answer.extensions.to_device->next_batch, "td9");
    EXPECT_EQ(answer.extensions.to_device->events.size(), 1u);
    ASSERT_TRUE(answer.extensions.e2ee);
    // The answer holds an empty list, which must arrive as a present, empty vector; an absent one,
    // as in the test before, would compare unequal.
    EXPECT_EQ(answer.extensions.e2ee->unused_fallback_key_types, std::vector<std::string>{});
    EXPECT_EQ(answer.extensions.typing.at("!sub1:bar").at("content").at("user_ids").size(), 1u);
}

} // namespace
} // namespace pomeli::mx
