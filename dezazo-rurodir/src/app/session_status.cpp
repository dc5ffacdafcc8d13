// Sync state texts and falls, and what room activity refreshes.
#include "dezazo-rurodir/src/app/session_status.hpp"

namespace pomeli {
namespace {

// Both parts must match, because two accounts can be in the same room under one room ID. An empty
// key matches nothing.
bool names(const std::optional<domain::RoomKey>& key, const std::string& room_id,
           domain::AccountId account_id) {
    return key && key->room_id == room_id && key->account_id == account_id;
}

} // namespace

std::string_view sync_state_text(engine::SyncState state) {
    // Without a default label the compiler can warn when a new state lacks a text; a value outside
    // the four cases reaches the empty return.
    switch (state) {
    case engine::SyncState::connecting:
        return "connessione";
    case engine::SyncState::connected:
        return "connesso";
    case engine::SyncState::unlock_failed:
        return "sblocco fallito";
    case engine::SyncState::interrupted:
        return "sync interrotta";
    }
    return {};
}

engine::SyncState sync_state_after_channel_closed(engine::SyncState state) {
    if (state == engine::SyncState::connecting || state == engine::SyncState::connected)
        return engine::SyncState::interrupted;
    return state;
}

RoomActivityEffect room_activity_effect(const engine::session_event::RoomActivity& event,
                                        const std::optional<domain::RoomKey>& open_room,
                                        const std::optional<domain::RoomKey>& live_history_room,
                                        std::chrono::steady_clock::time_point now) {
    RoomActivityEffect effect;
    // The two checks are independent, so one event can refresh the open room, set the deadline, do
    // both or do neither.
    effect.refresh_open_room = names(open_room, event.room_id, event.account_id);
    if (names(live_history_room, event.room_id, event.account_id))
        effect.live_history_deadline = now + live_history_refresh_delay;
    return effect;
}

} // namespace pomeli
