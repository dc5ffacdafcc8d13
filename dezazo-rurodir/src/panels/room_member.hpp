// One member of a room as the window keeps it: what the room details panel lists and the
// composer can offer as mentions, made from the engine's user entry.
#pragma once

#include "dezazo-rurodir/src/composer/room_member.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"

#include <utility>

namespace pomeli {

// The engine names every member; a member without a name, or with an empty one, shows its
// user ID, so every list can sort and match on the display name alone.
inline RoomMember room_member_of(engine::UserEntry entry) {
    RoomMember member;
    member.display_name = entry.display_name && !entry.display_name->empty()
                              ? std::move(*entry.display_name)
                              : entry.user_id;
    member.user_id = std::move(entry.user_id);
    member.avatar_url = std::move(entry.avatar_url);
    return member;
}

} // namespace pomeli
