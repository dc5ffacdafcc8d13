// What the client tells its readers of each sync answer and of its session: the rooms an answer
// changed, grouped by the account's membership, a session the server no longer accepts, and
// events a late room key opened.
#pragma once

#include "matrix-client/src/core/observable.hpp"
#include "matrix-client/src/timeline/decryption_hook.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {

class RoomStore;
struct SlidingSyncResponse;

struct RoomUpdate {
    std::vector<nlohmann::json> timeline; // this answer's events of the room, oldest first
    std::vector<std::string> typing;      // user IDs typing now, when the answer said
};

// The rooms of one answer, by room ID, under the account's membership in each.
struct RoomUpdates {
    std::map<std::string, RoomUpdate> joined;
    std::map<std::string, RoomUpdate> invited;
    std::map<std::string, RoomUpdate> knocked;
    std::map<std::string, RoomUpdate> left; // left, or banned
};

// The JSON text of the room's newest event in the update, for telling one activity from the
// next; nothing when the update brought no event.
std::optional<std::string> newest_event_text(const RoomUpdate& update);

struct SessionChange {
    enum class Kind : std::uint8_t {
        unknown_token,    // the server no longer accepts the access token
        tokens_refreshed, // the client holds new tokens
    };
    Kind kind = Kind::unknown_token;
    // The server asked for the password again rather than ending the device (`soft_logout`).
    bool soft_logout = false;
};

struct ClientNotifications {
    Broadcaster<RoomUpdates> room_updates;
    Broadcaster<SessionChange> session_changes;
    // Published by the event cache after the timelines were refreshed: a view that shows the
    // room reads it again to show what changed.
    Broadcaster<RoomEventsDecrypted> late_decryptions;
};

// The updates of one stored answer, each room under the membership `rooms` keeps for it now. The
// answer's timelines move into them.
RoomUpdates room_updates_of(SlidingSyncResponse&& response, const RoomStore& rooms);

} // namespace pomeli::mx
