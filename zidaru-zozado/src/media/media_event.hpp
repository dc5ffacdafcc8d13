// The message a media request names, looked up the one way every media job does: the room must
// belong to this session's account, both IDs must parse, the account must be joined to the
// room, and only then is the event looked up (the event cache first, then the server; an
// encrypted one comes back opened).
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/media_messages.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace pomeli::mx {
class Client;
class RoomId;
} // namespace pomeli::mx

namespace pomeli::engine {

// The room to serve, or refused: another account's room, a room ID that does not parse, a room
// the client does not know or the account is not joined to.
std::expected<mx::RoomId, MediaFailure> joined_media_room(const mx::Client& client,
                                                          domain::AccountId session_account,
                                                          const domain::RoomKey& room);

// The content of the message event: refused as above or for an event ID that does not parse,
// other when the lookup fails (the event cannot be had, or opened), unusable when the event is
// no message with an object for content.
boost::asio::awaitable<std::expected<nlohmann::json, MediaFailure>>
media_message_content(std::shared_ptr<mx::Client> client, domain::AccountId session_account,
                      domain::RoomKey room, std::string event_id);

} // namespace pomeli::engine
