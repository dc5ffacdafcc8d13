// The plain joined room the room list, navigation, pump and shell tests fill their lists with.
#pragma once

#include "dezazo-rurodir/src/room_list/room_navigation.hpp"

#include <cstdint>
#include <string>

namespace pomeli::testrooms {

inline RoomSummary joined_room(AccountId account, std::string id, std::string name,
                               std::uint64_t members = 2) {
    RoomSummary s;
    s.room_id = std::move(id);
    s.account_id = account;
    s.name = std::move(name);
    s.joined_members = members;
    return s;
}

} // namespace pomeli::testrooms
