// The desktop side of one account's outgoing messages: the local echo of every message the user
// sent, per room, shown at once as a pending row; the requests waiting for the outbox channel;
// the failures the engine reported; and what a retry needs to send the very same message again
// under its first transaction ID. UI thread only.
#pragma once

#include "dezazo-rurodir/src/composer/composer_buffer.hpp"
#include "matrix-domain/src/room_key.hpp"
#include "matrix-domain/src/timeline.hpp"
#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/outbox_messages.hpp"
#include "zidaru-zozado/src/worker/handle_slot.hpp"

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli {

// No more than this many requests wait for the outbox channel; a new send or a retry beyond it
// is refused and the composer keeps its draft.
inline constexpr std::size_t outbox_queue_cap = 8;

// A message of one room, named by its transaction ID.
using EchoKey = std::pair<domain::RoomKey, std::string>;

// The caption and the attachment of a message that carried one, for a retry that must send
// the identical request again.
struct SavedAttachment {
    std::string text;
    engine::OutboxAttachment attachment;
};

struct OutboxState {
    std::deque<engine::OutboxRequest> queue;
    // Created on the first send in a room or the first change the engine reports for it, and
    // kept as long as the account's state.
    std::map<domain::RoomKey, domain::LocalEchoList> echoes;
    // Only while the echo is failed.
    std::map<EchoKey, engine::SendFailureKind> failures;
    // Failed messages the server may hold (an answer never came): only while failed.
    std::set<EchoKey> maybe_on_server;
    // Kept until the message is on the server or its echo is gone.
    std::map<EchoKey, SavedAttachment> attachments;
    std::map<EchoKey, std::vector<engine::Mention>> mentions;
    // The running session's retry and cancel; empty without one (the offline demonstration, a
    // session not started yet or over).
    engine::OutboxControlSlot slot;
};

// Nothing queued, no echoes, and an empty slot of its own.
OutboxState new_outbox_state();

// Queues the composer's draft for the room under `transaction_id` and shows it as a pending
// echo. On success the draft text and the attachment are taken out of the composer (the
// caller's attachment slot is left empty) and the mentions are copied into the request; on a
// refusal nothing changes. Refused for a full queue, a blank draft without attachment, a locked
// draft or one an input method is still composing, an empty transaction ID and one the room's
// echoes already carry.
bool outbox_queue_send(OutboxState& outbox, const domain::RoomKey& room, std::string transaction_id,
                       ComposerBuffer& composer, std::optional<ComposerAttachment>& attachment,
                       const std::vector<engine::Mention>& mentions);

// Hands queued requests to the outbox channel in order until it is busy or full. With the
// channel closed every queued message fails at once as "room not available". No sender (no
// worker yet) keeps the queue as it is. True when an echo changed.
bool outbox_flush(OutboxState& outbox, engine::ChannelSender<engine::OutboxRequest>* sender);

// A settled send; false, changing nothing, for an unknown room or message or an outcome that
// does not fit the echo (a failure of a message the server already has).
bool outbox_apply_reply(OutboxState& outbox, const engine::outbox_report::Outcome& outcome);

// A change of a message the session's send queue holds; true when it applied.
bool outbox_apply_update(OutboxState& outbox, const domain::RoomKey& room,
                         std::string_view transaction_id, const engine::EchoChange& change);

// Either form of report, as the pump receives them.
bool outbox_apply_report(OutboxState& outbox, const engine::OutboxReport& report);

// Drops the echo and everything kept for it; a message the server has is kept.
bool remove_echo(OutboxState& outbox, const domain::RoomKey& room, std::string_view transaction_id);

// Sends a failed message again under the same transaction ID: through the running session when
// it still holds the message, else by queuing the identical request. Refused for a message too
// large for the server, a full queue, an unknown room or message, and one that is not failed.
bool outbox_retry_echo(OutboxState& outbox, const domain::RoomKey& room,
                       std::string_view transaction_id);

// Cancels the message: through the running session when it holds it (its report then removes
// the echo), else the queued request and the echo go here. True when it was cancelled or its
// echo removed; false, changing nothing, for a message the server may hold.
bool outbox_cancel_echo(OutboxState& outbox, const domain::RoomKey& room,
                        std::string_view transaction_id);

// False for a failed message the server may hold already: a cancel could not take it back.
bool send_cancel_offered(const OutboxState& outbox, const domain::RoomKey& room,
                         std::string_view transaction_id);

// Whether the echo's recorded failure is "too large for the server": retrying cannot help.
bool send_failed_too_large(const OutboxState& outbox, const domain::RoomKey& room,
                           std::string_view transaction_id);

// What a failed echo's row says about its failure; none for an echo that is not failed.
std::optional<std::string_view> delivery_failure_text(const OutboxState& outbox,
                                                      const domain::RoomKey& room,
                                                      std::string_view transaction_id);

// The room's echoes in the order they were sent; empty for a room without any.
const std::vector<domain::LocalEcho>& room_echoes(const OutboxState& outbox,
                                                  const domain::RoomKey& room);

// A fresh transaction ID: a random version-4 UUID as 32 lowercase hexadecimal digits.
std::string new_outbox_transaction_id();

} // namespace pomeli
