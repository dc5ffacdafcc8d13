// Looking up the message of a media request.
#include "zidaru-zozado/src/media/media_event.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/timeline/event_lookup.hpp"

#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {

// Maps the room and event ID of a media request to the content of the message they name.
// joined_media_room checks the room without suspending and hands back its parsed ID;
// media_message_content runs it first, then parses the event ID, and only then awaits
// find_room_event, so a refused request never costs a lookup. The failure code tells the stages
// apart: refused before the lookup, other for a null client or a failed lookup, unusable for what
// it found.
std::expected<mx::RoomId, MediaFailure> joined_media_room(const mx::Client& client,
                                                          domain::AccountId session_account,
                                                          const domain::RoomKey& room) {
    if (room.account_id != session_account)
        return std::unexpected(MediaFailure::refused);
    auto id = mx::RoomId::parse(room.room_id);
    if (!id)
        return std::unexpected(MediaFailure::refused);
    auto rooms = client.rooms();
    // With no room store to ask, `known` stays empty and is refused below like an unknown room.
    auto known = rooms ? rooms->room(id->str()) : std::nullopt;
    if (!known || known->info().membership != mx::Membership::joined)
        return std::unexpected(MediaFailure::refused);
    return std::move(*id);
}

boost::asio::awaitable<std::expected<nlohmann::json, MediaFailure>>
media_message_content(std::shared_ptr<mx::Client> client, domain::AccountId session_account,
                      domain::RoomKey room, std::string event_id) {
    // Must come before `*client` is formed for the room check.
    if (!client)
        co_return std::unexpected(MediaFailure::other);
    auto room_id = joined_media_room(*client, session_account, room);
    if (!room_id)
        co_return std::unexpected(room_id.error());
    const auto event = mx::EventId::parse(event_id);
    if (!event)
        co_return std::unexpected(MediaFailure::refused);
    auto finding = mx::find_room_event(*client, *room_id, *event);
    auto found = co_await std::move(finding);
    if (!found)
        co_return std::unexpected(MediaFailure::other);
    // Callers read members of the content, so it must be an object; an m.room.name event ends here
    // too, though its content is one.
    if (found->type != "m.room.message" || !found->content.is_object())
        co_return std::unexpected(MediaFailure::unusable);
    co_return std::move(found->content);
}

} // namespace pomeli::engine
