// Ordering the session events of one room-list pass.
#include "zidaru-zozado/src/channel/session_events.hpp"

#include <algorithm>
#include <utility>

namespace pomeli::engine {

bool room_order_differs(const std::vector<domain::RoomKey>& a,
                        const std::vector<domain::RoomKey>& b) {
    return !std::ranges::equal(a, b, [](const domain::RoomKey& x, const domain::RoomKey& y) {
        return x.account_id == y.account_id && x.room_id == y.room_id;
    });
}

std::vector<SessionEvent>
room_list_pass_events(RoomListPass pass, std::optional<std::vector<domain::RoomKey>>& last_order) {
    std::vector<SessionEvent> events = std::move(pass.summary_changes);
    // The room list applies updates before removals; keep that even if a caller mixed them.
    std::ranges::stable_partition(events, [](const SessionEvent& event) {
        return std::holds_alternative<session_event::RoomUpdated>(event);
    });
    events.reserve(events.size() + 1 + pass.active_rooms.size());
    if (!last_order || room_order_differs(*last_order, pass.order)) {
        last_order = pass.order;
        events.emplace_back(session_event::RoomOrder{std::move(pass.order)});
    }
    for (auto& room : pass.active_rooms)
        events.emplace_back(session_event::RoomActivity{std::move(room.room_id), room.account_id});
    return events;
}

} // namespace pomeli::engine
