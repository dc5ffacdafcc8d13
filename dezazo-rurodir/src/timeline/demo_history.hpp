// The fixture messages of the offline demonstration and its history operations: paging back,
// simulated received messages, local messages and their simulated delivery failures.
#pragma once

#include "dezazo-rurodir/src/timeline/history.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pomeli {

inline constexpr std::size_t demo_default_events = 2000;
inline constexpr std::size_t demo_large_events = 10000;
// Older rows per PageUp of the demonstration.
inline constexpr std::uint64_t demo_page_rows = 25;

// 10000 when DEZAZO_RURODIR_DEMO_EVENTS is exactly "10000", else 2000.
std::size_t demo_event_count();

// Fixture rows for message indices first .. first + count - 1 of the given room.
std::vector<TimelineRow> demo_fixture_messages(const domain::RoomKey& room, std::size_t first,
                                               std::size_t count);
// The demonstration room's history with its fixture messages.
RoomHistory demo_room_history(const domain::RoomKey& room, std::size_t events);

std::uint64_t demo_load_history(RoomHistory& history, std::uint64_t count);
void demo_simulate_received(RoomHistory& history, std::uint64_t count);
void demo_append(RoomHistory& history, std::string_view text);
bool demo_mark_failed(std::vector<TimelineRow>& rows, const RowIdentity& identity);
bool demo_mark_pending(std::vector<TimelineRow>& rows, const RowIdentity& identity);

} // namespace pomeli
