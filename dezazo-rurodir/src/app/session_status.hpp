// How one account's UI state follows the engine's session events: its sync state and the
// status line text, desktop notifications switched off by a failed unlock, the fall to
// "sync interrotta" when the worker goes away, and what room activity refreshes.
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

// The part of an account's UI state that session events other than room list changes touch.
struct AccountSessionStatus {
    domain::AccountId account_id = 0;
    engine::SyncState sync_state = engine::SyncState::connecting;
    bool notifications_on = false;

    // A `SyncState` event: its state becomes the sync state (values the engine never sends are
    // ignored); a failed unlock also switches the account's notifications off.
    void apply(const engine::session_event::SyncState& event);
    // After a pump pass that saw the session event channel closed.
    void channel_closed();
    // Whether a `NotifyRoom` becomes a desktop notification request for its room key.
    bool wants_notification(const engine::session_event::NotifyRoom& event) const;
};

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
