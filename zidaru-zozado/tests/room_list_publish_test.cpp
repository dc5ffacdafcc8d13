// The room order the window gets and which rooms count as having new activity.
#include "zidaru-zozado/src/sync/room_list_publish.hpp"

#include <gtest/gtest.h>

namespace pomeli::engine {
namespace {

using domain::RoomKey;

// Each record carries just its ID and account 4, so an expected key below such as {"!c", 4} is
// made of those two fields and nothing else.
SummaryMap summaries(std::initializer_list<std::string> room_ids) {
    SummaryMap map;
    for (const auto& id : room_ids) {
        RoomSummaryRecord r;
        r.room_id = id;
        r.account_id = 4;
        map[id] = r;
    }
    return map;
}

TEST(RoomOrderListTest, KeepsListOrderAndSkipsRoomsWithoutSummary) {
    // The order comes from the first argument: "!c" stays ahead of "!a", and "!x" drops out
    // because it has no summary to take an account from.
    EXPECT_EQ(room_order_list({"!c", "!x", "!a"}, summaries({"!a", "!c"})),
              (std::vector<RoomKey>{{"!c", 4}, {"!a", 4}}));
    EXPECT_TRUE(room_order_list({}, summaries({"!a"})).empty());
}

TEST(RoomActivityTest, ARoomIsActiveOncePerNewestEventText) {
    ActivityTable activity;
    const SummaryMap known = summaries({"!a", "!b"});
    EXPECT_EQ(collect_room_entries(activity, known,
                                   {{"!a", "{\"e\":1}"}, {"!b", "{\"e\":2}"}, {"!x", "{}"}}),
              (std::vector<RoomKey>{{"!a", 4}, {"!b", 4}}));
    // The table still holds the texts of the first call. "!a" comes with the same text and stays
    // silent, while "!b" went from 2 to 3 and is reported.
    EXPECT_EQ(collect_room_entries(activity, known, {{"!a", "{\"e\":1}"}, {"!b", "{\"e\":3}"}}),
              (std::vector<RoomKey>{{"!b", 4}}));
    EXPECT_FALSE(activity.contains("!x"));
}

TEST(RoomActivityTest, ARoomThatLeftTheListIsForgotten) {
    ActivityTable activity;
    (void)collect_room_entries(activity, summaries({"!a"}), {{"!a", "t"}});
    (void)collect_room_entries(activity, summaries({}), {});
    // The call without entries must clear the row of "!a". If "t" were still remembered, the same
    // text would not count as new when the room returns.
    EXPECT_TRUE(activity.empty());
    EXPECT_EQ(collect_room_entries(activity, summaries({"!a"}), {{"!a", "t"}}),
              (std::vector<RoomKey>{{"!a", 4}}));
}

} // namespace
} // namespace pomeli::engine
