// Room updates of one answer, as the client's readers receive them.
#include "matrix-client/src/sync/sync_notifications.hpp"

#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/sync/sliding_sync_response.hpp"

namespace pomeli::mx {
namespace {

// Missing `content`, or a `user_ids` that is no array, reads as nobody typing, and entries that
// are not strings are skipped. One malformed entry therefore does not cost the room its other
// typing users.
std::vector<std::string> typing_users(const nlohmann::json& event) {
    std::vector<std::string> out;
    const auto* content = json_member(event, "content");
    const auto* ids = content != nullptr ? json_member(*content, "user_ids") : nullptr;
    if (ids == nullptr || !ids->is_array())
        return out;
    for (const auto& id : *ids)
        if (id.is_string())
            out.push_back(id.get<std::string>());
    return out;
}

} // namespace

// The newest event is the last one, as timelines run oldest first. The `replace` handler puts
// U+FFFD in place of invalid UTF-8, where the default handler would throw from `dump`.
std::optional<std::string> newest_event_text(const RoomUpdate& update) {
    if (update.timeline.empty())
        return std::nullopt;
    return update.timeline.back().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RoomUpdates room_updates_of(SlidingSyncResponse&& response, const RoomStore& rooms) {
    // A room may come only for its typing users, without a room entry of its own.
    std::map<std::string, RoomUpdate> updates;
    // This leaves the answer's own timelines moved from, so a caller that still needs them must
    // read them before this call.
    for (auto& [room_id, room] : response.rooms)
        updates[room_id].timeline = std::move(room.timeline);
    for (const auto& [room_id, event] : response.extensions.typing)
        updates[room_id].typing = typing_users(event);

    RoomUpdates out;
    for (auto& [room_id, update] : updates) {
        // A room the store does not know counts as joined, so its update still reaches readers.
        // The lookup happens now, so the membership is the one in the store at this moment.
        const auto known = rooms.room(room_id);
        const Membership membership = known ? known->membership() : Membership::joined;
        switch (membership) {
        case Membership::joined:
            out.joined.emplace(room_id, std::move(update));
            break;
        case Membership::invited:
            out.invited.emplace(room_id, std::move(update));
            break;
        case Membership::knocked:
            out.knocked.emplace(room_id, std::move(update));
            break;
        case Membership::left:
        case Membership::banned:
            out.left.emplace(room_id, std::move(update));
            break;
        }
    }
    return out;
}

} // namespace pomeli::mx
