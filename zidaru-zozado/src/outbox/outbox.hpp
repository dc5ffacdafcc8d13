// The session's outbox: the messages the send queue holds on the desktop's behalf, found by the
// desktop's transaction identifier, and the form of new transaction identifiers.
#pragma once

#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/outbox_messages.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

// How an entry reaches its message in the send queue: the room and the transaction ID the
// queue holds it under, which is the desktop's own, the one the server sees.
struct QueueHandle {
    std::string room_id;
    std::string transaction_id;

    friend bool operator==(const QueueHandle&, const QueueHandle&) = default;
};

using OutboxPendingSend = PendingSend<QueueHandle>;

// Shared between the outbox task and every copy of the Outbox; locked for single lookups and
// changes, never across a wait.
struct PendingSends {
    mutable std::mutex mutex;
    std::unordered_map<std::string, OutboxPendingSend> by_key; // by the queue's transaction ID
    // Attachments queued and still awaited apart from the outbox task, which goes on taking
    // the messages sent after them, and the reports of those settled since its last pass.
    std::size_t attachments_in_flight = 0;
    std::vector<OutboxReport> settled_attachments;
    // The outbox task's loop while it sleeps: a settled attachment wakes it, or its report
    // would wait for whatever woke the loop next.
    std::optional<Waker> settled_waker;
};

struct Outbox {
    std::weak_ptr<mx::Client> client;
    boost::asio::any_io_executor runtime; // the session's; the control operations run there
    std::shared_ptr<PendingSends> pending = std::make_shared<PendingSends>();
    std::uint64_t account_id = 0;
};

Outbox new_outbox(std::weak_ptr<mx::Client> client, std::uint64_t account_id,
                  boost::asio::any_io_executor runtime);

// The entry whose desktop transaction ID is `transaction_id` (never matched by its key): a copy
// of its key and handle.
std::optional<std::pair<std::string, QueueHandle>>
find_pending_send(const PendingSends& pending, std::string_view transaction_id);

// Entries not marked failed, and attachments still awaited.
std::size_t count_pending_sends(const Outbox& outbox);

// A random version-4 UUID as 32 lowercase hexadecimal digits.
std::string new_transaction_id();

} // namespace pomeli::engine
