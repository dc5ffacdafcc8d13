// One event of a room found by its ID, for a reader that needs a message it did not page to
// (the file of an attachment, the picture of an image): the event cache first, the server after,
// an encrypted event opened with the room's keys as the cache opens it.
#pragma once

#include "matrix-client/src/core/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace pomeli::mx {

class Client;
class EventId;
class RoomId;

// The event as its readers see it: the clear type and content of an encrypted one.
struct FoundEvent {
    std::string type;
    nlohmann::json content = nlohmann::json::object();
};

// GET /v3/rooms/{roomId}/event/{eventId} when the event cache does not hold it (the answer is
// not stored). http for an event the server does not give; bad_response for one without the
// fields of an event; decryption for an encrypted one no key opens yet.
boost::asio::awaitable<std::expected<FoundEvent, Error>>
find_room_event(Client& client, const RoomId& room, const EventId& event);

// The server's own copy of the event, always asked for (GET /v3/rooms/{roomId}/event/{eventId}):
// its whole JSON as the server holds it now, `unsigned` included, so a caller can see what the
// server recorded (a redaction, the transaction an event came from). An encrypted event that a
// key opens reads as its clear type and content, its relation kept. Failures: the network's,
// bad_response for an answer that is not that event, invalid_input without a session.
boost::asio::awaitable<std::expected<nlohmann::json, Error>>
fetch_server_event(Client& client, const RoomId& room, const EventId& event);

} // namespace pomeli::mx
