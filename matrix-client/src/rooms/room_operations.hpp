// Room and membership requests of the client-server API: creating, joining, leaving and
// forgetting rooms, invitations, state events, members, and the public room and user directories.
// Every request carries the client's session and goes out once under its time-out; failures are
// the client's (invalid_input without a session, the network's, the server's answer).
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/rooms/room_info.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

class Client;
class Room;
class RoomStore;

struct CreateRoomOptions {
    std::optional<std::string> name{};
    std::optional<std::string> topic{};
    std::string preset = "private_chat"; // private_chat, trusted_private_chat, public_chat
    bool publish = false;                // listed in the server's public room directory
    std::vector<UserId> invite{};
    // A direct chat: also recorded in the account's `m.direct` under each invited user before
    // the call answers (best effort: the room is the answer once it exists).
    bool is_direct = false;
    std::vector<nlohmann::json> initial_state{}; // {"type", "state_key", "content"}
};

// The `m.room.encryption` initial state of new private rooms and direct chats: Megolm, a new
// session each week or after 100 messages.
nlohmann::json megolm_initial_state();

boost::asio::awaitable<std::expected<RoomId, Error>> create_room(Client& client,
                                                                 CreateRoomOptions options);
// POST /join/{roomIdOrAlias} through the servers given; the joined room's ID.
boost::asio::awaitable<std::expected<RoomId, Error>>
join_room(Client& client, std::string room_id_or_alias, std::vector<ServerName> via);
boost::asio::awaitable<std::expected<void, Error>> leave_room(Client& client, RoomId room);
// Also takes the room out of the account's `m.direct`.
boost::asio::awaitable<std::expected<void, Error>> forget_room(Client& client, RoomId room);
boost::asio::awaitable<std::expected<void, Error>> invite_user(Client& client, RoomId room,
                                                               UserId user);
// PUT /rooms/{roomId}/state/{type}/{stateKey}; the new event's ID.
boost::asio::awaitable<std::expected<std::string, Error>>
send_state_event(Client& client, RoomId room, std::string type, std::string state_key,
                 nlohmann::json content);

// The room's joined members as the server has them now, in the server's order.
boost::asio::awaitable<std::expected<std::vector<RoomMember>, Error>>
fetch_joined_members(Client& client, RoomId room);

struct PublicRoom {
    std::string room_id;
    std::optional<std::string> name;
    std::optional<std::string> canonical_alias;
    std::optional<std::string> topic;
    std::uint64_t joined_members = 0;

    bool operator==(const PublicRoom&) const = default;
};
// One page of the own server's public room directory, filtered when `filter` is given.
boost::asio::awaitable<std::expected<std::vector<PublicRoom>, Error>>
search_public_rooms(Client& client, std::optional<std::string> filter, std::uint32_t limit);

struct DirectoryUser {
    std::string user_id;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url; // a valid content URI, else nothing

    bool operator==(const DirectoryUser&) const = default;
};
struct UserDirectoryPage {
    std::vector<DirectoryUser> results;
    bool limited = false; // the server had more than it gave
};
boost::asio::awaitable<std::expected<UserDirectoryPage, Error>>
search_user_directory(Client& client, std::string search_term, std::uint32_t limit);

// PUT /user/{me}/account_data/{type}, and the same for one room.
boost::asio::awaitable<std::expected<void, Error>>
set_account_data(Client& client, std::string type, nlohmann::json content);
boost::asio::awaitable<std::expected<void, Error>>
set_room_account_data(Client& client, RoomId room, std::string type, nlohmann::json content);

// The joined rooms the account's `m.direct` lists under exactly this one user, in the store's
// order.
std::vector<Room> direct_chats_with(const RoomStore& rooms, const UserId& user);

} // namespace pomeli::mx
