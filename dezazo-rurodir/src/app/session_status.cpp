// Applying sync state, notification and room activity events to an account's UI state.
#include "dezazo-rurodir/src/app/session_status.hpp"

#include <array>

namespace pomeli {
namespace {

constexpr std::array<std::string_view, 4> sync_state_texts = {
    "connessione",
    "connesso",
    "sblocco fallito",
    "sync interrotta",
};

bool names(const std::optional<domain::RoomKey>& key, const std::string& room_id,
           domain::AccountId account_id) {
    return key && key->room_id == room_id && key->account_id == account_id;
}

} // namespace

std::string_view sync_state_text(std::uint8_t state) {
    return state < sync_state_texts.size() ? sync_state_texts[state] : std::string_view{};
}

std::uint8_t sync_state_after_channel_closed(std::uint8_t state) {
    if (state == engine::sync_state::connecting || state == engine::sync_state::connected)
        return engine::sync_state::interrupted;
    return state;
}

void AccountSessionStatus::apply(const engine::session_event::SyncState& event) {
    if (event.state >= sync_state_texts.size())
        return;
    sync_state = event.state;
    if (event.state == engine::sync_state::unlock_failed)
        notifications_on = false;
}

void AccountSessionStatus::channel_closed() {
    sync_state = sync_state_after_channel_closed(sync_state);
}

bool AccountSessionStatus::wants_notification(
    const engine::session_event::NotifyRoom& event) const {
    return notifications_on && event.account_id == account_id;
}

RoomActivityEffect room_activity_effect(const engine::session_event::RoomActivity& event,
                                        const std::optional<domain::RoomKey>& open_room,
                                        const std::optional<domain::RoomKey>& live_history_room,
                                        std::chrono::steady_clock::time_point now) {
    RoomActivityEffect effect;
    effect.refresh_open_room = names(open_room, event.room_id, event.account_id);
    if (names(live_history_room, event.room_id, event.account_id))
        effect.live_history_deadline = now + live_history_refresh_delay;
    return effect;
}

} // namespace pomeli
