// The fixture rooms of the offline demonstration, built deterministically in memory.
#pragma once

#include "dezazo-rurodir/src/room_list/sidebar.hpp"

#include <cstddef>
#include <string_view>
#include <vector>

namespace pomeli {

// Never resolves: the demonstration's room, user and event IDs all live under it.
inline constexpr std::string_view demo_server = "offline.pomeli.invalid";
inline constexpr std::size_t demo_room_count = 300;

// The fixture rooms with indices first .. first + count - 1 (index 0 is room number 1).
std::vector<RoomEntry> demo_fixture_rooms(std::size_t first, std::size_t count, AccountId account);

} // namespace pomeli
