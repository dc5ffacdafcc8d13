// Keeping the room at the top of the room list's viewport in place while an update inserts,
// removes or moves rooms above it.
#pragma once

#include "dezazo-rurodir/src/room_list/sidebar.hpp"

#include <cstddef>
#include <optional>

namespace pomeli {

// The room at the top of the viewport and its index among the visible rooms.
struct RoomListAnchor {
    RoomKey key;
    std::size_t index = 0;
};

// Taken before an update; none at the very top or before the rows were measured
// (item_height 0). `offset` is 0 at the top and negative when scrolled.
std::optional<RoomListAnchor> capture_room_list_anchor(const Sidebar& sidebar, float item_height,
                                                       float offset);

// The scroll offset after the update that keeps the anchored room where it was; the offset
// as it was when the room is gone.
float restore_room_list_anchor(const Sidebar& sidebar, const RoomListAnchor& anchor,
                               float item_height, float offset);

} // namespace pomeli
