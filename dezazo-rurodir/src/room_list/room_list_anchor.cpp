// The room list's anchor across updates.
#include "dezazo-rurodir/src/room_list/room_list_anchor.hpp"

#include <algorithm>
#include <cmath>

namespace pomeli {

std::optional<RoomListAnchor> capture_room_list_anchor(const Sidebar& sidebar, float item_height,
                                                       float offset) {
    if (!(item_height > 0.0f) || !(offset < 0.0f))
        return std::nullopt;
    const auto index = static_cast<std::size_t>(std::max(std::floor(-offset / item_height), 0.0f));
    if (index >= sidebar.visible.size())
        return std::nullopt;
    return RoomListAnchor{sidebar.rooms[sidebar.visible[index]].key(), index};
}

float restore_room_list_anchor(const Sidebar& sidebar, const RoomListAnchor& anchor,
                               float item_height, float offset) {
    float distance = -offset;
    // Found by bisection: the list keeps its anchor across each of a long list's updates.
    const auto position = shown_position(sidebar, anchor.key);
    if (position && item_height > 0.0f && offset < 0.0f) {
        const float moved =
            item_height * (static_cast<float>(*position) - static_cast<float>(anchor.index));
        distance = std::max(moved - offset, 0.0f);
    }
    return -distance;
}

} // namespace pomeli
