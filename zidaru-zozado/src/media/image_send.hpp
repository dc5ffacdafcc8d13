// Sending a pasted picture to a room as an image message: checked, decoded once to be sure it
// is the PNG it claims to be, uploaded (encrypted where the room is), then posted under the
// request's transaction ID.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/media_messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

// The picture must be ready to post within this; past it the upload is abandoned.
inline constexpr std::chrono::seconds send_image_limit{30};
// Once the message itself is on its way, how long its answer is waited for (asked again under
// the same transaction ID when an answer is lost) before it counts as failed.
inline constexpr std::chrono::seconds send_outcome_limit{300};

// The event ID of the message posted. refused (nothing sent) for another account's room, a room
// ID that does not parse, a room not joined, or a transaction ID that is empty or over 256
// bytes; undecodable or too_large for bytes that are no acceptable PNG; timed_out when the
// picture was not uploaded within the limit (the upload is abandoned first, and no message can
// follow); other for a send the server refused or that got no answer at all.
boost::asio::awaitable<std::expected<std::string, MediaFailure>>
send_media_job(std::shared_ptr<mx::Client> client, domain::AccountId session_account,
               media_request::SendImage request, boost::asio::any_io_executor pool);

} // namespace pomeli::engine
