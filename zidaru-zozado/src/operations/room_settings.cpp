// Tagging rooms and muting them, request by request.
#include "zidaru-zozado/src/operations/room_settings.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-client/src/rooms/room_settings.hpp"
#include "matrix-client/src/rooms/room_store.hpp"

#include <utility>
#include <variant>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {

namespace asio = boost::asio;

namespace {

// Turns tag and mute commands into server requests sent one after another, with a failure code
// ending the command at once. set_room_tag picks the path: a single room goes to tag_room, while
// renaming and deleting a group share retag_rooms, told apart by whether a new tag is given. Tag
// names pass validate_tag_name before any request goes out, and tag_outcome reduces each tag
// request's answer to a code. set_room_notification_mode stands apart and sends one request.
constexpr std::string_view favourite = "m.favourite";
constexpr std::string_view low_priority = "m.lowpriority";

OperationFailure tag_failure(const mx::Error& error) {
    return error.kind == mx::ErrorKind::http && error.http_status == 403
               ? OperationFailure::forbidden
               : OperationFailure::other;
}

asio::awaitable<OperationFailure>
tag_outcome(asio::awaitable<std::expected<void, mx::Error>> call) {
    auto answer = co_await std::move(call);
    co_return answer ? OperationFailure::done : tag_failure(answer.error());
}

// Asks only for a leading "!" and no NUL byte, so "!" alone passes.
bool loose_room_id(std::string_view id) {
    return !id.empty() && id.front() == '!' && id.find('\0') == std::string_view::npos;
}

// Favourite and low priority exclude each other: adding one takes the other off.
asio::awaitable<OperationFailure> tag_room(mx::Client& client,
                                           const command::room_tag::TagRoom& change) {
    if (!loose_room_id(change.room))
        co_return OperationFailure::invalid_input;
    const auto rooms = client.rooms();
    // A missing room list and an unknown room both end as nullopt, so both answer not_found.
    auto room = rooms ? rooms->room(change.room) : std::nullopt;
    if (!room)
        co_return OperationFailure::not_found;
    const auto tag = validate_tag_name(change.tag);
    if (!tag)
        co_return OperationFailure::invalid_input;
    // A room the client knows has an ID of the grammar's shape, but not every loose one does.
    const auto id = mx::RoomId::parse(change.room);
    if (!id)
        co_return OperationFailure::invalid_input;
    if (change.add == 0) {
        auto removing = tag_outcome(mx::remove_room_tag(client, *id, *tag));
        co_return co_await std::move(removing);
    }
    // Adding goes first, so a refused request leaves the room's old tag in place.
    auto adding = tag_outcome(mx::set_room_tag(client, *id, *tag, std::nullopt));
    if (const auto added = co_await std::move(adding); added != OperationFailure::done)
        co_return added;
    const auto tags = room->tags();
    std::string_view other;
    if (*tag == favourite)
        other = low_priority;
    else if (*tag == low_priority)
        other = favourite;
    // Adding "m.favourite" to a room tagged "m.lowpriority" goes on to a second request; a tag
    // such as "u.work" leaves `other` empty and is done after one.
    if (other.empty() || !tags.contains(std::string(other)))
        co_return OperationFailure::done;
    auto clearing = tag_outcome(mx::remove_room_tag(client, *id, std::string(other)));
    co_return co_await std::move(clearing);
}

// Every joined room with `from` gets `to` (keeping its order), then loses `from`; with no
// `to`, it only loses `from`.
asio::awaitable<OperationFailure> retag_rooms(mx::Client& client, std::string from,
                                              std::optional<std::string> to) {
    const auto rooms = client.rooms();
    if (!rooms)
        co_return OperationFailure::not_found;
    for (const auto& room : rooms->rooms()) {
        if (room.membership() != mx::Membership::joined)
            continue;
        const auto tags = room.tags();
        const auto found = tags.find(from);
        if (found == tags.end())
            continue;
        // An ID that does not parse ends the whole run instead of skipping the room.
        const auto id = mx::RoomId::parse(room.room_id());
        if (!id)
            co_return OperationFailure::not_found;
        // The new tag goes on before the old one comes off: a failure in between leaves the room
        // in both groups rather than in neither.
        if (to) {
            auto adding = tag_outcome(mx::set_room_tag(client, *id, *to, found->second.order));
            if (const auto added = co_await std::move(adding); added != OperationFailure::done)
                co_return added;
        }
        auto removing = tag_outcome(mx::remove_room_tag(client, *id, from));
        if (const auto removed = co_await std::move(removing); removed != OperationFailure::done)
            co_return removed;
    }
    // Also reached when no joined room had the tag, so changing an empty group counts as done.
    co_return OperationFailure::done;
}

} // namespace

// The limit counts bytes, prefix included: "u." and 253 ASCII letters make 255 and pass, one
// letter more is refused.
std::optional<std::string> validate_tag_name(std::string_view tag) {
    if (tag.size() > max_tag_name_bytes)
        return std::nullopt;
    if (tag == favourite || tag == low_priority)
        return std::string(tag);
    // Trimming serves the blank test only; the tag is returned with its spaces.
    if (tag.starts_with("u.") && !mx::trim_white_space(tag.substr(2)).empty())
        return std::string(tag);
    return std::nullopt;
}

asio::awaitable<OperationFailure> set_room_tag(mx::Client& client,
                                               const command::SetRoomTag& command) {
    if (const auto* one = std::get_if<command::room_tag::TagRoom>(&command.change)) {
        auto tagging = tag_room(client, *one);
        co_return co_await std::move(tagging);
    }
    if (const auto* rename = std::get_if<command::room_tag::RenameGroup>(&command.change)) {
        const auto from = validate_tag_name(rename->old_tag);
        const auto to = validate_tag_name(rename->new_tag);
        // Equal names must be refused: retag_rooms would set the tag and then remove that same
        // tag, emptying the group.
        if (!from || !to || *from == *to)
            co_return OperationFailure::invalid_input;
        auto moving = retag_rooms(client, *from, *to);
        co_return co_await std::move(moving);
    }
    // Any alternative other than the two tested above must be DeleteGroup, or std::get throws.
    const auto& removal = std::get<command::room_tag::DeleteGroup>(command.change);
    const auto tag = validate_tag_name(removal.tag);
    if (!tag)
        co_return OperationFailure::invalid_input;
    auto removing = retag_rooms(client, *tag, std::nullopt);
    co_return co_await std::move(removing);
}

// An ID failing the loose check answers wrong_account, like a foreign account's room; one that
// passes it but does not parse answers not_found. Both references are used by a coroutine, so they
// must outlive it.
asio::awaitable<OperationFailure>
set_room_notification_mode(domain::AccountId account_id, mx::Client& client,
                           const command::SetNotificationMode& command) {
    if (command.room.account_id != account_id || !loose_room_id(command.room.room_id))
        co_return OperationFailure::wrong_account;
    const auto rooms = client.rooms();
    const auto id = mx::RoomId::parse(command.room.room_id);
    if (!rooms || !rooms->room(command.room.room_id) || !id)
        co_return OperationFailure::not_found;
    // Any non-zero `mute` mutes. Unlike with tags, a 403 ends as other.
    auto changing = command.mute != 0 ? mx::mute_room(client, *id) : mx::unmute_room(client, *id);
    auto changed = co_await std::move(changing);
    co_return changed ? OperationFailure::done : OperationFailure::other;
}

} // namespace pomeli::engine
