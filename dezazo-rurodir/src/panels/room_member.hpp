// One member of a room as the window keeps it: what the room details panel lists and the
// composer can offer as mentions.
#pragma once

#include "zidaru-zozado/src/channel/commands.hpp"

#include <optional>
#include <string>

namespace pomeli {

struct RoomMember {
    std::string user_id;
    std::string display_name;
    std::optional<std::string> avatar_url; // an mxc: URI

    friend bool operator==(const RoomMember&, const RoomMember&) = default;
};

// The engine names every member; a member without a name shows its user ID.
inline RoomMember room_member_of(engine::UserEntry entry) {
    RoomMember member;
    member.display_name = entry.display_name ? std::move(*entry.display_name) : entry.user_id;
    member.user_id = std::move(entry.user_id);
    member.avatar_url = std::move(entry.avatar_url);
    return member;
}

} // namespace pomeli
