// The rules around an account's session events that its one applier uses: the status line
// text of a sync state, the fall to "sync interrotta" when the worker goes away, and what room
// activity refreshes.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/session_events.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pomeli {

// The status line's text for a sync state; empty for a value the engine never sends.
std::string_view sync_state_text(engine::SyncState state);
// Shown instead while no account is signed in.
inline constexpr std::string_view offline_demo_status_text = "demo offline";

// The sync state after a pump pass in which the session event channel answered closed:
// connecting and connected become interrupted, a failed unlock or an interruption stays.
engine::SyncState sync_state_after_channel_closed(engine::SyncState state);

// What a `RoomActivity` of the active account refreshes; background accounts ignore it.
struct RoomActivityEffect {
    bool refresh_open_room = false;
    // When set, the live history refreshes at this time (1.5 s after the event).
    std::optional<std::chrono::steady_clock::time_point> live_history_deadline;
};

inline constexpr std::chrono::milliseconds live_history_refresh_delay{1500};

RoomActivityEffect room_activity_effect(const engine::session_event::RoomActivity& event,
                                        const std::optional<domain::RoomKey>& open_room,
                                        const std::optional<domain::RoomKey>& live_history_room,
                                        std::chrono::steady_clock::time_point now);

} // namespace pomeli
