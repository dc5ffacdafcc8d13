// How the offline demonstration keeps the rooms it has shown: the whole timeline of the few
// rooms opened last, and for every other room only what its fixtures cannot give back, so that
// touring the room list costs memory for a handful of histories instead of one per room.
#pragma once

#include "dezazo-rurodir/src/timeline/timeline_state.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace pomeli {

// Two whole histories: the room being read and the one just left, so going back and forth
// between two rooms never rebuilds anything. Any other room is rebuilt from its fixtures on
// the way in, which takes about as long as opening it the first time. At 10000 messages a whole
// room takes about 10 MB, a quarter of a window with one room open, so each further room kept
// whole would add as much to what a long tour of the list leaves behind.
inline constexpr std::size_t demo_whole_rooms = 2;

// What a demonstration room needs, beyond its fixtures, to look as it was left.
struct DemoRoomMemo {
    std::size_t fixture_rows = 0; // the fixture messages the history was built with
    std::uint64_t loaded = 0;     // older rows loaded by paging back
    std::uint64_t sent = 0;       // local messages numbered so far
    // The rows after the fixture messages, oldest first: simulated received messages and local
    // ones, with their delivery states as they were.
    std::vector<TimelineRow> tail;
    ListTop top;
    bool hide_deleted = false;
    bool hide_status = false;

    friend bool operator==(const DemoRoomMemo&, const DemoRoomMemo&) = default;
};

struct DemoRooms {
    // The rooms kept whole, the one opened last first; never more than demo_whole_rooms.
    std::vector<std::pair<domain::RoomKey, std::shared_ptr<TimelineState>>> whole;
    // Rooms let go after the user changed something in them; a room without a memo opens as
    // it did the first time.
    std::map<domain::RoomKey, DemoRoomMemo> memos;
};

// What is kept of a demonstration room built with `fixture_rows` fixture messages.
DemoRoomMemo demo_room_memo(const TimelineState& state, std::size_t fixture_rows);
// The room's history from its fixtures plus what was kept.
RoomHistory demo_rebuilt_history(const domain::RoomKey& room, const DemoRoomMemo& memo);

// The room's timeline: the one kept whole, else one rebuilt from its memo, else a new one with
// `fixture_rows` fixture messages. The room becomes the most recent; the least recent one past
// the bound is reduced to its memo.
std::shared_ptr<TimelineState> open_demo_room(DemoRooms& rooms, const domain::RoomKey& room,
                                              std::size_t fixture_rows);

} // namespace pomeli
