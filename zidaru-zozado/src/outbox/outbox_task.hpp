// The outbox task: the session task that hands the desktop's messages to the client's send
// queue, follows the queue's updates and reports each message's fate back under the desktop's
// transaction identifier. Engine-side only (it pulls in Asio).
#pragma once

#include "matrix-client/src/send/send_queue.hpp"
#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/outbox_messages.hpp"
#include "zidaru-zozado/src/outbox/outbox.hpp"
#include "zidaru-zozado/src/worker/worker_flag.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace pomeli::engine {

// An attachment's outcome is awaited this long before it counts as failed.
inline constexpr std::chrono::seconds attachment_send_limit{300};
inline constexpr std::chrono::seconds first_queue_retry{2};
inline constexpr std::chrono::seconds longest_queue_retry{30};

struct OutboxTaskInputs {
    Outbox outbox;
    std::shared_ptr<mx::Client> client;
    WorkerFlag stop;
    ChannelReceiver<OutboxRequest> requests;
    ChannelSender<OutboxReport> reports;
};

// Runs until the stop with nothing left pending, or until the send queue is gone. False when a
// failure could not be delivered, or when the desktop went away with sends still pending.
boost::asio::awaitable<bool> outbox_retry_loop(OutboxTaskInputs inputs);

// The report an update of the send queue calls for about a pending message, if any; changes
// the pending map to match.
std::optional<OutboxReport> apply_send_queue_update(const Outbox& outbox,
                                                    const mx::SendQueueUpdate& update);

// Waits for the Sent or Failed update of the room's entry `txn`; nothing when `deadline` passed
// first or the queue is gone. Updates of other entries are skipped.
boost::asio::awaitable<std::optional<mx::SendQueueUpdate>>
await_send_outcome(mx::UpdateStream<mx::SendQueueUpdate>& updates, const std::string& room_id,
                   const std::string& txn, std::chrono::steady_clock::time_point deadline);

// Hands one request to the send queue, which keeps it in its store before this returns. A
// text's outcome comes later as an update; an attachment's is awaited by a task of its own,
// which leaves its report in the pending map for the outbox task to deliver.
boost::asio::awaitable<std::optional<OutboxReport>>
send_upload(const Outbox& outbox, mx::Client& client, OutboxRequest request);

} // namespace pomeli::engine
