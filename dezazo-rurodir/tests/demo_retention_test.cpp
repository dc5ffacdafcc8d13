// The demonstration's rooms kept as they were left: a bounded number of whole timelines, and
// rooms rebuilt from their fixtures plus what was kept.
#include "dezazo-rurodir/src/timeline/demo_retention.hpp"

#include "dezazo-rurodir/src/room_list/demo_rooms.hpp"
#include "dezazo-rurodir/src/timeline/demo_history.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {
namespace {

// Small rooms: what is kept does not depend on how many fixtures there are.
constexpr std::size_t fixtures = 60;

domain::RoomKey room(int n) {
    return domain::RoomKey{"!offline-demo-" + std::to_string(n) + ":" + std::string(demo_server),
                           0};
}

// Opens enough other rooms that `room(0)` is no longer kept whole.
void push_out_first_room(DemoRooms& rooms) {
    for (int n = 1; n <= static_cast<int>(demo_whole_rooms); ++n)
        open_demo_room(rooms, room(n), fixtures);
}

void send_local(TimelineState& state, std::string_view text) {
    timeline_append_local(state, text);
}

void fail_last(TimelineState& state) {
    ASSERT_TRUE(demo_mark_failed(state.history.rows, state.history.rows.back().identity));
}

struct Visit {
    std::string_view name;
    std::function<void(TimelineState&)> act;
};

const std::vector<Visit>& visits() {
    static const std::vector<Visit> all = {
        {"left as it opened", [](TimelineState&) {}},
        {"scrolled into the history", [](TimelineState& s) { s.list.scroll_to(17, 9.5f); }},
        {"older pages loaded, then scrolled",
         [](TimelineState& s) {
             timeline_demo_prepend(s);
             timeline_demo_prepend(s);
             s.list.scroll_to(3, 0.0f);
         }},
        {"simulated and local messages in their delivery states",
         [](TimelineState& s) {
             timeline_demo_append(s);
             send_local(s, "prima");
             fail_last(s);
             timeline_demo_append(s);
             send_local(s, "seconda");
             send_local(s, "terza");
             ASSERT_TRUE(demo_mark_failed(s.history.rows, s.history.rows.back().identity));
             ASSERT_TRUE(demo_mark_pending(s.history.rows, s.history.rows.back().identity));
             timeline_demo_append(s);
         }},
        {"everything, then scrolled near the end",
         [](TimelineState& s) {
             timeline_demo_prepend(s);
             send_local(s, "ciao");
             fail_last(s);
             timeline_demo_append(s);
             timeline_demo_prepend(s);
             s.list.scroll_to(s.history.rows.size() - 2, 4.0f);
         }},
    };
    return all;
}

// What the user sees of a room and what the next action in it builds on.
struct Picture {
    std::vector<TimelineRow> rows;
    ListTop top;
    std::uint64_t loaded = 0;
    std::uint64_t sent = 0;

    friend bool operator==(const Picture&, const Picture&) = default;
};

Picture picture(const TimelineState& state) {
    return Picture{state.history.rows, state.list.logical_scroll_top(), state.history.demo_loaded,
                   state.history.demo_sent};
}

void expect_same(const Picture& got, const Picture& want) {
    ASSERT_EQ(got.rows.size(), want.rows.size());
    for (std::size_t i = 0; i < want.rows.size(); ++i)
        ASSERT_EQ(got.rows[i], want.rows[i]) << "row " << i << ": " << want.rows[i].text;
    EXPECT_EQ(got.top, want.top);
    EXPECT_EQ(got.loaded, want.loaded);
    EXPECT_EQ(got.sent, want.sent);
}

TEST(DemoRetention, OnlyTheRoomsOpenedLastAreKeptWhole) {
    DemoRooms rooms;
    std::vector<std::shared_ptr<TimelineState>> opened;
    for (int n = 0; n < 10; ++n) {
        opened.push_back(open_demo_room(rooms, room(n), fixtures));
        EXPECT_LE(rooms.whole.size(), demo_whole_rooms);
    }
    ASSERT_EQ(rooms.whole.size(), demo_whole_rooms);
    for (std::size_t k = 0; k < demo_whole_rooms; ++k)
        EXPECT_EQ(rooms.whole[k].first, room(9 - static_cast<int>(k)));
    // Nothing was changed in any room: there is nothing to remember of those let go.
    EXPECT_TRUE(rooms.memos.empty());

    // The least recent room still kept comes back as it is and becomes the most recent.
    const int oldest_kept = 10 - static_cast<int>(demo_whole_rooms);
    EXPECT_EQ(open_demo_room(rooms, room(oldest_kept), fixtures), opened[oldest_kept]);
    EXPECT_EQ(rooms.whole.front().first, room(oldest_kept));
    EXPECT_EQ(rooms.whole.size(), demo_whole_rooms);

    // One let go comes back rebuilt, as it first opened.
    const auto again = open_demo_room(rooms, room(2), fixtures);
    EXPECT_NE(again, opened[2]);
    EXPECT_EQ(again->history.rows, demo_room_history(room(2), fixtures).rows);
    EXPECT_EQ(again->list.logical_scroll_top().index, fixtures);
    EXPECT_EQ(rooms.whole.size(), demo_whole_rooms);
}

TEST(DemoRetention, ARoomLetGoReopensAsItWasLeft) {
    for (const Visit& visit : visits()) {
        SCOPED_TRACE(visit.name);
        DemoRooms rooms;
        const auto first = open_demo_room(rooms, room(0), fixtures);
        visit.act(*first);
        const Picture left = picture(*first);
        const RowIdentity selected = first->history.rows.at(5).identity;
        set_selection(first->selection, selected, first->history.rows.at(5).text, 0);

        push_out_first_room(rooms);
        ASSERT_EQ(rooms.whole.size(), demo_whole_rooms);
        ASSERT_NE(rooms.whole.back().first, room(0));

        const auto back = open_demo_room(rooms, room(0), fixtures);
        ASSERT_NE(back, first);
        expect_same(picture(*back), left);
        EXPECT_EQ(back->selection.owner.kind, RowKind::none);
        EXPECT_FALSE(rooms.memos.contains(room(0))) << "the memo goes with the whole timeline";

        // Going on from there builds what the room kept whole would have built: no local or
        // simulated number, and no older page, comes twice.
        for (TimelineState* state : {first.get(), back.get()}) {
            timeline_demo_prepend(*state);
            send_local(*state, "dopo");
            timeline_demo_append(*state);
        }
        expect_same(picture(*back), picture(*first));
    }
}

TEST(DemoRetention, TheMemoHoldsOnlyWhatTheFixturesCannotRebuild) {
    DemoRooms rooms;
    const auto first = open_demo_room(rooms, room(0), fixtures);
    timeline_demo_prepend(*first);
    timeline_demo_append(*first);
    send_local(*first, "ciao");
    push_out_first_room(rooms);

    ASSERT_TRUE(rooms.memos.contains(room(0)));
    const DemoRoomMemo& memo = rooms.memos.at(room(0));
    EXPECT_EQ(memo.loaded, demo_page_rows);
    ASSERT_EQ(memo.tail.size(), 2u);
    EXPECT_EQ(memo.tail[0].text.rfind("Ricezione simulata", 0), 0u);
    EXPECT_EQ(memo.tail[1].text, "ciao");
    EXPECT_EQ(memo.tail[1].delivery_state, DeliveryState::pending);
}

} // namespace
} // namespace pomeli
