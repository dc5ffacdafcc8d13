// The send queue: each room's outgoing events, written to the state store before their first
// attempt and sent one at a time in the order they were queued, each under the transaction ID its
// caller made, so that a retry after an answer that never came cannot make a second event.
// Attachments are uploaded first (encrypted in an encrypted room) and their event follows.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/observable.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pomeli::mx {

class StateStore;
struct SendReport;

// A file queued with its message. Its event's content is given without `url` or `file`: the
// upload fills in one of them.
struct QueuedAttachment {
    std::string file_name;
    std::string content_type;
    std::vector<std::uint8_t> bytes;
};

// Why an attempt failed, and whether the queue tries again by itself: it does after no answer, a
// time-out, a 5xx or a 429, and not after a refusal, which trying again would only repeat.
struct SendFailure {
    Error error;
    bool recoverable = false;

    bool operator==(const SendFailure& other) const {
        return error.kind == other.error.kind && error.http_status == other.error.http_status &&
               error.errcode == other.error.errcode && recoverable == other.recoverable;
    }
};

// One queued entry as its local echo shows it.
struct QueuedEcho {
    std::string room_id;
    std::string transaction_id;
    std::string type;                   // as queued: the clear type, also in an encrypted room
    nlohmann::json content;             // as it goes out (an attachment's, once uploaded)
    std::optional<std::string> redacts; // a redaction's target
    bool attachment = false;
    SendState state = SendState::not_sent_yet;
    std::optional<SendFailure> failure;  // the last attempt's, while the entry waits
    std::optional<std::string> event_id; // once sent
    // An attempt went out whose answer never came: the server may hold the event already, so
    // the entry can no longer be cancelled or changed, only sent again under its transaction ID.
    bool maybe_on_server = false;
    std::int64_t queued_at_ms = 0;

    bool operator==(const QueuedEcho&) const = default;
};

namespace send_queue_update {
struct NewEcho {
    QueuedEcho echo;
};
// Found in the store when the queue started: queued by an earlier run and not sent yet.
struct Restored {
    QueuedEcho echo;
};
struct Cancelled {
    std::string room_id;
    std::string transaction_id;
};
struct Edited {
    std::string room_id;
    std::string transaction_id;
    nlohmann::json content;
};
struct Failed {
    std::string room_id;
    std::string transaction_id;
    SendFailure failure;
    bool maybe_on_server = false; // as in QueuedEcho: then it can no longer be cancelled
};
struct Resending {
    std::string room_id;
    std::string transaction_id;
};
struct Sent {
    std::string room_id;
    std::string transaction_id;
    std::string event_id;
};
} // namespace send_queue_update

using SendQueueUpdate =
    std::variant<send_queue_update::NewEcho, send_queue_update::Restored,
                 send_queue_update::Cancelled, send_queue_update::Edited, send_queue_update::Failed,
                 send_queue_update::Resending, send_queue_update::Sent>;

// How an abort ended. An entry whose attempt is out is not pulled back: its answer is awaited,
// so that the caller learns whether the server holds the event (sent) or not (cancelled).
enum class AbortOutcome : std::uint8_t {
    cancelled = 0, // removed; the server never held it
    sent = 1,      // the attempt that was out reached the server first
    // The server may hold it (an earlier answer never came), so it stays queued and is sent
    // again under its transaction ID: the server then holds it exactly once.
    kept = 2,
    unknown = 3, // no such entry (sent, cancelled or never queued)
};

struct AbortResult {
    AbortOutcome outcome = AbortOutcome::unknown;
    std::optional<std::string> event_id; // with `sent`

    bool operator==(const AbortResult&) const = default;
};

enum class EditOutcome : std::uint8_t {
    edited = 0,
    too_late = 1, // its attempt is out, or the server may already hold it
    unknown = 2,
};

// The pause before the next automatic attempt after the `attempt`-th recoverable failure in a
// row (1 for the first): `first` doubling up to `longest`, never shorter than the server's own
// `retry_after`.
std::chrono::milliseconds send_retry_delay(unsigned attempt,
                                           std::optional<std::chrono::milliseconds> retry_after,
                                           std::chrono::milliseconds first,
                                           std::chrono::milliseconds longest);

// What the queue needs of the client: sending one event (encrypted where the room requires it),
// a redaction, an upload, whether a room is encrypted, the state store while it is open, and
// where the rooms' echoes are shown.
struct SendQueueBackend {
    std::function<boost::asio::awaitable<std::expected<std::string, Error>>(
        std::string room_id, std::string type, nlohmann::json content, std::string txn_id)>
        send_event;
    std::function<boost::asio::awaitable<std::expected<std::string, Error>>(
        std::string room_id, std::string target, std::optional<std::string> reason,
        std::string txn_id)>
        send_redaction;
    std::function<boost::asio::awaitable<std::expected<std::string, Error>>(
        std::span<const std::uint8_t> bytes, std::string content_type,
        std::optional<std::string> file_name)>
        upload; // the content URI
    std::function<std::expected<bool, Error>(const std::string& room_id)> room_encrypted;
    std::function<StateStore*()> state_store; // nothing once the client shut down
    // Every change of a room's entries, with all of them in queue order (sent ones stay until
    // their event can be shown instead).
    std::function<void(const std::string& room_id, std::vector<QueuedEcho> echoes)> echoes_changed;
    // Whether the room's timeline shows the event of a sent echo; from then on the echo is left
    // out of echoes_changed. None keeps every sent echo in.
    std::function<bool(const std::string& room_id, const QueuedEcho& sent)> event_shown;
};

struct SendQueueOptions {
    std::chrono::milliseconds first_retry{2000};
    std::chrono::milliseconds longest_retry{30000};
};

class SendQueue : public std::enable_shared_from_this<SendQueue> {
  public:
    // Sends on `executor` (the client's io_context); nothing goes out before `restore`.
    SendQueue(SendQueueBackend backend, boost::asio::any_io_executor executor,
              SendQueueOptions options = {});
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Loads what an earlier run left unsent, publishes each as Restored, and starts sending.
    // Rooms in room ID order, each in queue order. Failures: the store's (nothing restored, and
    // the queue starts empty).
    std::expected<std::vector<QueuedEcho>, Error> restore();

    // Queues an event; it is in the store when this returns. invalid_input for an empty type,
    // a transaction ID already queued in the room, or content that is not an object; the store's
    // failures (nothing queued).
    std::expected<void, Error> queue_event(std::string room_id, std::string type,
                                           nlohmann::json content, std::string txn_id);
    // Queues a file and the event that carries it (`content` without `url` or `file`).
    std::expected<void, Error> queue_attachment(std::string room_id, std::string type,
                                                nlohmann::json content, QueuedAttachment file,
                                                std::string txn_id);
    // Queues the redaction of `target` under its own transaction ID.
    std::expected<void, Error> queue_redaction(std::string room_id, std::string target,
                                               std::optional<std::string> reason,
                                               std::string txn_id);

    // Removes an entry not sent yet; one whose attempt is out is awaited (see AbortOutcome).
    boost::asio::awaitable<AbortResult> abort(std::string room_id, std::string txn_id);
    // Replaces the content of an entry not sent yet. The store's failures leave it unchanged.
    std::expected<EditOutcome, Error> edit(const std::string& room_id, const std::string& txn_id,
                                           nlohmann::json content);
    // Sends a failed entry again (also one a refusal stopped) at once, or once the wait the
    // server asked for is over. False for no such entry, or one that is not failed.
    bool retry(const std::string& room_id, const std::string& txn_id);

    // Switches sending on or off for every room. Switching on also cuts every wait before an
    // automatic retry short, except the wait a server asked for (retry_after), which holds.
    void set_enabled(bool enabled);
    bool enabled() const { return enabled_; }
    // Cuts short the room's wait before its next automatic retry (not the server's).
    void enable_room(const std::string& room_id);

    // Every room's entries now, rooms in room ID order, each in queue order.
    std::vector<QueuedEcho> echoes() const;
    // The room's entry under `txn_id`, waiting or lately sent (then with its event ID): a
    // repeated request under a sent ID finds the server's event instead of a refusal.
    std::optional<QueuedEcho> find_echo(const std::string& room_id,
                                        const std::string& txn_id) const;
    Broadcaster<SendQueueUpdate>& updates() { return updates_; }

    // Stops every room's sending; what is still queued stays in the store for the next run.
    void shut_down();

  private:
    struct Entry;
    struct RoomQueue;

    std::expected<void, Error> enqueue(Entry entry);
    RoomQueue& room(const std::string& room_id);
    void wake(RoomQueue& room);
    void start_room(RoomQueue& room);
    boost::asio::awaitable<void> run_room(std::string room_id);
    boost::asio::awaitable<std::expected<std::string, Error>> attempt(Entry& entry);
    std::expected<void, Error> persist(const Entry& entry);
    void forget(const Entry& entry);
    void echoes_changed(RoomQueue& room);

    SendQueueBackend backend_;
    boost::asio::any_io_executor executor_;
    SendQueueOptions options_;
    std::map<std::string, std::unique_ptr<RoomQueue>, std::less<>> rooms_;
    Broadcaster<SendQueueUpdate> updates_;
    bool enabled_ = true;
    bool restored_ = false;
    bool stopped_ = false;
};

} // namespace pomeli::mx
