// Sending a pasted picture to a room as an image message: checked, decoded once to be sure it
// is the PNG it claims to be, then queued with its file on the client's send queue under the
// request's transaction ID, which uploads it (encrypted where the room is) and posts it.
#pragma once

#include "matrix-client/src/core/observable.hpp"
#include "matrix-client/src/send/send_queue.hpp"
#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/media_messages.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <variant>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

// The picture must be posted within this; past it the send is called off if it still can be.
inline constexpr std::chrono::seconds send_image_limit{30};

// A picture the send queue may already have posted when the limit came or the server refused it
// (an earlier answer never came), so it stays queued and is sent again under its transaction ID
// until the server answers: its outcome comes on `updates`.
struct ImageStillQueued {
    std::shared_ptr<mx::SendQueue> queue;
    mx::UpdateStream<mx::SendQueueUpdate> updates;
    std::string room_id;
    std::string txn;
};

using ImageSendOutcome = std::variant<std::expected<std::string, MediaFailure>, ImageStillQueued>;

// The event ID of the message posted. refused (nothing sent) for another account's room, a room
// ID that does not parse, a room not joined, or a transaction ID that is empty or over 256
// bytes; undecodable or too_large for bytes that are no acceptable PNG; timed_out when the
// picture was not posted within the limit and is no longer queued; from the send's failure,
// cancelled for one of encryption (nothing went in the clear), refused for a file or message the
// server found too large, other for the rest. A transaction ID still queued from an earlier
// request is sent again, not queued twice. Never a failure while the picture may still be
// posted: then it is still queued.
boost::asio::awaitable<ImageSendOutcome> send_media_job(std::shared_ptr<mx::Client> client,
                                                        domain::AccountId session_account,
                                                        media_request::SendImage request,
                                                        boost::asio::any_io_executor pool);

// Waits for the outcome of a picture left queued: its event ID once posted, other if it was
// taken off the queue unsent. Ends only with one of them; bound it from outside.
boost::asio::awaitable<std::expected<std::string, MediaFailure>>
follow_queued_image(ImageStillQueued queued);

} // namespace pomeli::engine
