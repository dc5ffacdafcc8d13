// Keeping the demonstration's rooms: a few whole timelines, and memos that rebuild the rest
// from the fixtures.
#include "dezazo-rurodir/src/timeline/demo_retention.hpp"

#include "dezazo-rurodir/src/timeline/demo_history.hpp"

#include <algorithm>
#include <iterator>

namespace pomeli {
namespace {

// A room the user left as it first opened needs no memo: its fixtures alone rebuild it.
bool untouched(const DemoRoomMemo& memo) {
    return memo.loaded == 0 && memo.sent == 0 && memo.tail.empty() &&
           memo.top.index >= memo.fixture_rows && !memo.hide_deleted && !memo.hide_status;
}

std::shared_ptr<TimelineState> rebuilt_timeline(const domain::RoomKey& room,
                                                const DemoRoomMemo& memo) {
    auto state = std::make_shared<TimelineState>(
        new_timeline_state(demo_rebuilt_history(room, memo), false));
    state->list.scroll_to(memo.top.index, memo.top.offset);
    return state;
}

} // namespace

DemoRoomMemo demo_room_memo(const TimelineState& state, std::size_t fixture_rows) {
    const RoomHistory& history = state.history;
    DemoRoomMemo memo;
    memo.fixture_rows = fixture_rows;
    memo.loaded = history.demo_loaded;
    memo.sent = history.demo_sent;
    // Older rows go before the fixture messages and everything else after them, so the rows
    // past both are exactly what the user added.
    const std::size_t derived = std::min<std::uint64_t>(
        history.rows.size(), history.demo_loaded + static_cast<std::uint64_t>(fixture_rows));
    memo.tail.assign(history.rows.begin() + static_cast<std::ptrdiff_t>(derived),
                     history.rows.end());
    memo.top = state.list.logical_scroll_top();
    memo.hide_deleted = history.hide_deleted;
    memo.hide_status = history.hide_status;
    return memo;
}

RoomHistory demo_rebuilt_history(const domain::RoomKey& room, const DemoRoomMemo& memo) {
    // A page's rows take their bodies from their place inside the page, so the older rows come
    // back only when paged in the sizes the window pages by.
    RoomHistory older;
    older.room = room;
    for (std::uint64_t left = memo.loaded; left > 0;) {
        const std::uint64_t page = std::min(left, demo_page_rows);
        demo_load_history(older, page);
        left -= page;
    }

    RoomHistory history = demo_room_history(room, memo.fixture_rows);
    history.rows.insert(history.rows.begin(), std::make_move_iterator(older.rows.begin()),
                        std::make_move_iterator(older.rows.end()));
    history.rows.insert(history.rows.end(), memo.tail.begin(), memo.tail.end());
    history.demo_loaded = older.demo_loaded;
    history.demo_sent = memo.sent;
    history.hide_deleted = memo.hide_deleted;
    history.hide_status = memo.hide_status;
    return history;
}

std::shared_ptr<TimelineState> open_demo_room(DemoRooms& rooms, const domain::RoomKey& room,
                                              std::size_t fixture_rows) {
    auto& whole = rooms.whole;
    const auto kept = std::find_if(whole.begin(), whole.end(),
                                   [&](const auto& entry) { return entry.first == room; });
    if (kept != whole.end()) {
        std::rotate(whole.begin(), kept, kept + 1);
        return whole.front().second;
    }

    // The least recent room goes before the new one is built, so the two never take memory at
    // the same time.
    while (!whole.empty() && whole.size() >= demo_whole_rooms) {
        const auto& [key, oldest] = whole.back();
        DemoRoomMemo memo = demo_room_memo(*oldest, fixture_rows);
        if (!untouched(memo))
            rooms.memos.insert_or_assign(key, std::move(memo));
        whole.pop_back();
    }

    std::shared_ptr<TimelineState> state;
    if (const auto memo = rooms.memos.find(room); memo != rooms.memos.end()) {
        state = rebuilt_timeline(room, memo->second);
        rooms.memos.erase(memo);
    } else {
        state = std::make_shared<TimelineState>(
            new_timeline_state(demo_room_history(room, fixture_rows), false));
    }
    whole.insert(whole.begin(), {room, state});
    return state;
}

} // namespace pomeli
