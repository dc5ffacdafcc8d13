// Which new events become a `NotifyRoom` for the window: of the events the account's push rules
// say notify for, only timeline events no older than the moment the session started watching
// and not sent by the account itself. Whether a desktop notification is then shown is the
// window's decision.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/session_events.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {
class RoomStore;
struct RoomUpdates;
} // namespace pomeli::mx

namespace pomeli::engine {

// What the watch captured when it began.
struct NotificationWatch {
    // Milliseconds since the Unix epoch: history delivered later with older time stamps (the
    // first sync, back-pagination, late federation) never notifies.
    std::uint64_t start_ms = 0;
    std::optional<std::string> own_user_id;
    domain::AccountId account_id = 0;
};

// `now` in milliseconds since the Unix epoch. A clock before the epoch or past the protocol's
// largest time stamp is a broken invariant.
std::uint64_t notification_start_ms(std::chrono::system_clock::time_point now);

NotificationWatch watch_notifications_from(std::chrono::system_clock::time_point now,
                                           std::optional<std::string> own_user_id,
                                           domain::AccountId account_id);

enum class EventSource : std::uint8_t { timeline, stripped_state };

// The `NotifyRoom` for one event the push rules judged (`push_notifies`), or none.
std::optional<session_event::NotifyRoom>
notification_decision(const NotificationWatch& watch, std::string_view room_id,
                      const nlohmann::json& event, EventSource source, bool push_notifies);

// The `NotifyRoom`s of one sync's room updates: each new event of a joined room judged by the
// account's push rules in its room, then by `notification_decision`. Invitations carry only
// stripped state and never notify.
std::vector<session_event::NotifyRoom> notifications_of(const mx::RoomUpdates& updates,
                                                        const NotificationWatch& watch,
                                                        const mx::RoomStore& rooms);

} // namespace pomeli::engine
