// One member of a room as the desktop shows it: the composer offers these for mentions and the
// room details panel lists them.
#pragma once

#include <optional>
#include <string>

namespace pomeli {

namespace mx {
struct RoomMember;
}

struct RoomMember {
    std::string user_id;
    // Never empty for a member that came from the engine: one without a name carries its user
    // ID here, so every list can sort and match on this field alone.
    std::string display_name;
    std::optional<std::string> avatar_url;

    friend bool operator==(const RoomMember&, const RoomMember&) = default;
};

// The engine's member record as the desktop keeps it; a missing or empty display name becomes
// the user ID.
RoomMember room_member_of(const mx::RoomMember& member);

} // namespace pomeli
