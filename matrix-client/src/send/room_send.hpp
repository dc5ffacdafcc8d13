// Sending one event to a room: the plain PUT under the caller's transaction ID, whether the room
// must be written to encrypted (once it was, always), and who should get the room key.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/crypto/megolm_store.hpp"
#include "matrix-client/src/rooms/room_info.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

class EventId;
class HttpClient;
class RoomId;
class SecretBuffer;
struct Url;

inline constexpr std::size_t send_answer_cap = 64 * 1024;
// A room's whole state can be large (every member), but far past this it is not one to hold.
inline constexpr std::size_t room_state_answer_cap = 32 * 1024 * 1024;

// PUT /v3/rooms/{roomId}/send/{eventType}/{txnId}. The server answers a repeated transaction ID
// with the first send's event, so a retry after an unknown outcome never sends twice.
// invalid_input (nothing sent) for an empty type or transaction ID; bad_response for an answer
// without a valid event ID.
boost::asio::awaitable<std::expected<std::string, Error>>
put_room_event(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
               const SecretBuffer& access_token, const RoomId& room, std::string_view type,
               const nlohmann::json& content, std::string_view txn_id);

// PUT /v3/rooms/{roomId}/redact/{eventId}/{txnId}, with the reason when one is given; the
// redaction's own event ID. A repeated transaction ID gets the first redaction back.
// invalid_input (nothing sent) for an empty transaction ID; bad_response as put_room_event.
boost::asio::awaitable<std::expected<std::string, Error>>
put_redaction(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
              const SecretBuffer& access_token, const RoomId& room, const EventId& target,
              const std::optional<std::string>& reason, std::string_view txn_id);

// GET /v3/rooms/{roomId}/state: every current state event, members included. bad_response for an
// answer that is not an array.
boost::asio::awaitable<std::expected<nlohmann::json, Error>>
request_room_state(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
                   const SecretBuffer& access_token, const RoomId& room);

// How a send to the room must go: nothing for in the clear, else encrypted with these settings.
// A room seen encrypted is remembered in the crypto store, and from then on it is written to
// encrypted whatever its state says later: a server that drops or changes the encryption event
// must not turn a private room public. crypto_unavailable while the room's state has not been
// seen (it may be encrypted); crypto_store when the record cannot be read or kept.
std::expected<std::optional<RoomEncryptionSettings>, Error>
send_encryption(std::string_view room_id, EncryptionState state,
                const std::optional<nlohmann::json>& encryption_content, MegolmStore& store);

// Who should be able to read what is sent now, from the room's state events: joined members and,
// unless history is visible to joined members only, invited ones. `shared_history` says whether
// history is visible to later members too.
struct RoomKeyRecipients {
    std::vector<std::string> users; // sorted
    bool shared_history = false;

    bool operator==(const RoomKeyRecipients&) const = default;
};
RoomKeyRecipients room_key_recipients(const nlohmann::json& state_events);

} // namespace pomeli::mx
