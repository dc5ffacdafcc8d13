// The engine's unprompted news for the UI on the session event channel: sync state, room
// list changes and order, room activity and new messages worth a desktop notification.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/sync/room_summary.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pomeli::engine {

// The session's sync state.
enum class SyncState : std::uint8_t {
    connecting = 0,
    connected = 1,
    unlock_failed = 2,
    interrupted = 3,
};

namespace session_event {
// A room of the room list is new or its summary changed.
struct RoomUpdated {
    RoomSummaryRecord summary;
};
// A room left the room list; the values are those of its last summary.
struct RoomRemoved {
    std::string room_id;
    domain::AccountId account_id = 0;
};
struct SyncState {
    engine::SyncState state = engine::SyncState::connecting;
};
struct RoomActivity {
    std::string room_id;
    domain::AccountId account_id = 0;
};
// The room list's order, first room first.
struct RoomOrder {
    std::vector<domain::RoomKey> rooms;
};
// A new message from another user, not older than the session's start.
struct NotifyRoom {
    std::string room_id;
    domain::AccountId account_id = 0;
};
} // namespace session_event

using SessionEvent =
    std::variant<session_event::RoomUpdated, session_event::RoomRemoved, session_event::SyncState,
                 session_event::RoomActivity, session_event::RoomOrder, session_event::NotifyRoom>;

// What one pass of the room-list loading has to tell the UI.
struct RoomListPass {
    // The summaries' change detection: its updates, then its removals.
    std::vector<SessionEvent> summary_changes;
    // The room list's rooms in list order.
    std::vector<domain::RoomKey> order;
    // The rooms seen with new activity in this pass.
    std::vector<domain::RoomKey> active_rooms;
};

// True when two room orders differ in length or, position by position, in account ID or
// room ID.
bool room_order_differs(const std::vector<domain::RoomKey>& a,
                        const std::vector<domain::RoomKey>& b);

// The events of one pass in the order they must reach the UI: summary updates and removals,
// then a `RoomOrder` only when the order differs from the last one sent (and then it becomes
// the last one sent), then one `RoomActivity` per active room.
std::vector<SessionEvent>
room_list_pass_events(RoomListPass pass, std::optional<std::vector<domain::RoomKey>>& last_order);

} // namespace pomeli::engine
