// Room summary equality sees every field, list order, and absent against present values.
#include "zidaru-zozado/src/sync/room_summary.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace pomeli::engine {
namespace {

// Checks room_summary_eq by comparing a fully filled record with copies that differ in one field.
// sample() builds a new record on each call, so a change made for one case can't reach the next.
// One test runs a table of single changes, and the other compares optional fields that are unset
// with ones that hold false or an empty string.
RoomSummaryRecord sample() {
    RoomSummaryRecord r;
    r.room_id = "!r:example.org";
    r.account_id = 3;
    r.name = "Cucina";
    // Two entries are needed: the cases below edit index 1 for the event and index 0 for the
    // readers.
    r.receipt_counts = {{"$a", 1}, {"$b", 2}};
    r.space_children = {"!c1:example.org", "!c2:example.org"};
    // The two tags must differ, or swapping them would change nothing.
    r.tags = {"m.favourite", "u.lavoro"};
    r.topic = "Ricette";
    r.avatar_url = "mxc://example.org/avatar";
    r.preview = "Ciao";
    r.joined_members = 2;
    r.highlight_count = 1;
    r.is_invite = false;
    r.marked_unread = false;
    r.is_space = false;
    r.muted = false;
    r.encrypted = true;
    r.unread_count = 4;
    return r;
}

TEST(RoomSummaryTest, EveryFieldTakesPartInEquality) {
    struct Case {
        std::string_view field;
        std::function<void(RoomSummaryRecord&)> change;
    };
    // Each change must give a value other than the one in sample(), for example account_id 3
    // becoming 4. Nothing lists the record's fields automatically, so a new field needs a value in
    // sample() and a row here.
    const Case cases[] = {
        {"room_id", [](auto& r) { r.room_id = "!s:example.org"; }},
        {"account_id", [](auto& r) { r.account_id = 4; }},
        {"name", [](auto& r) { r.name = "Salotto"; }},
        {"receipt event", [](auto& r) { r.receipt_counts[1].event_id = "$c"; }},
        {"receipt readers", [](auto& r) { r.receipt_counts[0].readers = 5; }},
        {"receipt list longer",
         [](auto& r) {
             // The first two entries stay equal, so only a comparison that includes the length
             // notices the third.
             r.receipt_counts.push_back({"$z", 1});
         }},
        {"space_children", [](auto& r) { r.space_children.pop_back(); }},
        {"tags reordered", [](auto& r) { std::swap(r.tags[0], r.tags[1]); }},
        {"topic empty instead of text", [](auto& r) { r.topic = ""; }},
        {"topic absent", [](auto& r) { r.topic.reset(); }},
        {"avatar_url", [](auto& r) { r.avatar_url.reset(); }},
        {"preview", [](auto& r) { r.preview = "Ciao!"; }},
        {"joined_members", [](auto& r) { r.joined_members = 3; }},
        {"highlight_count", [](auto& r) { r.highlight_count = 0; }},
        {"is_invite", [](auto& r) { r.is_invite = true; }},
        {"marked_unread", [](auto& r) { r.marked_unread = true; }},
        {"is_space", [](auto& r) { r.is_space = true; }},
        {"muted", [](auto& r) { r.muted = true; }},
        {"encrypted false", [](auto& r) { r.encrypted = false; }},
        {"encrypted absent", [](auto& r) { r.encrypted.reset(); }},
        {"unread_count", [](auto& r) { r.unread_count = 5; }},
    };
    // Without this check, a function that returned false for everything would pass the whole loop.
    EXPECT_TRUE(room_summary_eq(sample(), sample()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        RoomSummaryRecord changed = sample();
        c.change(changed);
        EXPECT_FALSE(room_summary_eq(sample(), changed));
        // The swapped order catches a comparison that walks only one side's list.
        EXPECT_FALSE(room_summary_eq(changed, sample()));
    }
}

TEST(RoomSummaryTest, AbsentEncryptionDiffersFromFalseAndAbsentTopicFromEmpty) {
    RoomSummaryRecord unsettled = sample();
    unsettled.encrypted.reset();
    RoomSummaryRecord clear = sample();
    clear.encrypted = false;
    EXPECT_FALSE(room_summary_eq(unsettled, clear));

    RoomSummaryRecord no_topic = sample();
    no_topic.topic.reset();
    RoomSummaryRecord empty_topic = sample();
    empty_topic.topic = "";
    EXPECT_FALSE(room_summary_eq(no_topic, empty_topic));
    // Filling in the one differing field makes the records equal, so the absent topic alone caused
    // the mismatch above.
    no_topic.topic = "";
    EXPECT_TRUE(room_summary_eq(no_topic, empty_topic));
}

} // namespace
} // namespace pomeli::engine
