// A room's own settings kept with the account: its tags and its notification mode (push rules
// named after the room). Every request carries the client's session; failures are the client's.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/rooms/push_rules.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace pomeli::mx {

class Client;

// PUT /user/{me}/rooms/{roomId}/tags/{tag}, with the order when one is given.
boost::asio::awaitable<std::expected<void, Error>>
set_room_tag(Client& client, RoomId room, std::string tag, std::optional<double> order);
// DELETE /user/{me}/rooms/{roomId}/tags/{tag}.
boost::asio::awaitable<std::expected<void, Error>> remove_room_tag(Client& client, RoomId room,
                                                                   std::string tag);

// The account's push rules as the last sync gave them; the empty set when they cannot be read.
PushRuleSet account_push_rules(const Client& client);

// Mutes the room: an override rule named after it that matches its events and does nothing.
boost::asio::awaitable<std::expected<void, Error>> mute_room(Client& client, RoomId room);
// A muted room goes back to the account's default for a room of its kind: its own rules are
// removed. A room that is not muted is left as it is (nothing is sent).
boost::asio::awaitable<std::expected<void, Error>> unmute_room(Client& client, RoomId room);

} // namespace pomeli::mx
