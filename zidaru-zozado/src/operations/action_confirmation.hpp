// How a message action learns that the server holds its result: the send queue's "sent" updates
// checked against the server's own copy of each event, and a redaction read off its target.
// Engine-side only (it pulls in Asio).
#pragma once

#include "matrix-client/src/core/observable.hpp"
#include "matrix-client/src/send/send_queue.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace pomeli::mx {
class Client;
class RoomId;
} // namespace pomeli::mx

namespace pomeli::engine {

// Each wait for an answer of the server, one by one.
inline constexpr std::chrono::seconds action_step_timeout{5};
inline constexpr std::chrono::milliseconds redaction_check_pause{150};

using SendUpdates = mx::UpdateStream<mx::SendQueueUpdate>;
// Whether the server's copy of a sent event is the one an action waits for.
using SentEventMatch = std::function<bool(const nlohmann::json& event)>;

bool is_reply_to(const nlohmann::json& event, const std::string& target);
bool is_edit_of(const nlohmann::json& event, const std::string& target);
bool is_reaction_to(const nlohmann::json& event, const std::string& target, const std::string& key);
// In the thread of `root` and, when one is quoted, answering `quoted`.
bool is_thread_reply(const nlohmann::json& event, const std::string& root,
                     const std::optional<std::string>& quoted);
// True when a transaction ID is given and the event did not come from it.
bool transaction_id_differs(const std::optional<std::string>& transaction_id,
                            const nlohmann::json& event);

// The first event of `room` the queue reports sent whose server copy matches, within
// `action_step_timeout`: its event ID, or other (4) on time-out or when the updates end.
// `already_sent` is an event the queue sent before the subscription (a retry of the same
// transaction) and is checked first.
boost::asio::awaitable<OrCode<std::string>> confirm_sent(mx::Client& client, SendUpdates updates,
                                                         mx::RoomId room, SentEventMatch matches,
                                                         std::optional<std::string> already_sent);

// One look at the target: the event ID of its redaction by `own_user`, from the transaction
// when one is given; nothing while it is not redacted so, or when a fetch fails.
boost::asio::awaitable<std::optional<std::string>>
check_redaction(mx::Client& client, mx::RoomId room, std::string target, std::string own_user,
                std::optional<std::string> transaction_id);

// `check_redaction` again and again, 150 ms apart, within `action_step_timeout`: the redaction's
// event ID, or other (4).
boost::asio::awaitable<OrCode<std::string>>
confirm_redaction(mx::Client& client, mx::RoomId room, std::string target, std::string own_user,
                  std::optional<std::string> transaction_id);

// What queuing an action's event under its transaction ID found.
struct QueuedAction {
    // The event the queue already sent under that transaction: a retry after the answer was
    // seen, which must not go out again.
    std::optional<std::string> sent_event_id;
};

// Queues an event under `txn_id` unless the queue holds that transaction already: a failed one
// is tried again, one still waiting is left to go, and a sent one gives its event ID. Failures:
// the queue's.
std::expected<QueuedAction, mx::Error> queue_once(mx::SendQueue& queue, const std::string& room_id,
                                                  const std::string& type, nlohmann::json content,
                                                  const std::string& txn_id);
// The same for a redaction of `target`.
std::expected<QueuedAction, mx::Error> queue_redaction_once(mx::SendQueue& queue,
                                                            const std::string& room_id,
                                                            const std::string& target,
                                                            const std::string& txn_id);

} // namespace pomeli::engine
