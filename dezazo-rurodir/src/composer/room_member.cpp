// The engine's member record reduced to what the desktop's lists show.
#include "dezazo-rurodir/src/composer/room_member.hpp"

#include "matrix-client/src/rooms/room_info.hpp"

namespace pomeli {

RoomMember room_member_of(const mx::RoomMember& member) {
    RoomMember out;
    out.user_id = member.user_id;
    out.display_name = member.display_name && !member.display_name->empty() ? *member.display_name
                                                                            : member.user_id;
    out.avatar_url = member.avatar_url;
    return out;
}

} // namespace pomeli
