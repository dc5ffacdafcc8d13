// The send queue: one sending task per room with entries, the records that keep the entries
// between runs, and the rules for failures, retries, aborts and edits.
#include "matrix-client/src/send/send_queue.hpp"

#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/media/attachment_encryption.hpp"
#include "matrix-client/src/store/state_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <list>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// record_of() writes this as `v`, and restore() skips a record with any other number. Raising it
// therefore leaves messages stored under the old number unsent unless restore() learns to read
// both.
constexpr int record_format = 1;
// Sent echoes stay shown until their event arrives; a room keeps this many at most, so a sync
// that never brings them cannot grow the list without end.
constexpr std::size_t kept_sent_echoes = 32;
// A server's retry_after far in the future must not overflow the clock; enable_room or
// set_enabled(true) cuts any wait short anyway.
constexpr std::chrono::milliseconds longest_server_wait = std::chrono::hours(24);

// Wall-clock time, because it is stored and must mean the same in a later run; the waits below use
// the steady clock, which a clock change cannot stretch or shorten.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Trying again may succeed: the server was not reached, was overloaded or asked for a pause.
bool recoverable(const Error& error) {
    // A recoverable failure keeps the entry in its place and pauses the room; any other wedges the
    // entry and lets the next one go. So a 503 or 429 is tried again, while a 403 waits for
    // retry().
    switch (error.kind) {
    case ErrorKind::transport:
    case ErrorKind::timeout:
        return true;
    case ErrorKind::http:
        return error.http_status >= 500 || error.http_status == 429;
    default:
        return false;
    }
}

// The server may have acted although no usable answer came back. A refusal (4xx) or a failure
// before anything went out proves it did not.
bool outcome_unknown(const Error& error) {
    if (error.never_sent)
        return false;
    // Not the same split as recoverable(). A 502 is recoverable and unknown; a 429 is recoverable,
    // yet the server did not take the event, so an abort can still remove it; a bad_response is
    // not recoverable, yet the event may be in the room, so an abort answers `kept`.
    switch (error.kind) {
    case ErrorKind::transport:
    case ErrorKind::timeout:
    case ErrorKind::cancelled:
    case ErrorKind::body_too_large:
    case ErrorKind::bad_response:
        return true;
    case ErrorKind::http:
        return error.http_status >= 500;
    default:
        return false;
    }
}

Error invalid(std::string detail) {
    return Error::make(ErrorKind::invalid_input, std::move(detail));
}

// Holds what restore() needs to show the failure and to decide whether the entry is wedged.
// `retry_after_ms` is not among it, so a server's wait does not carry over to the next run.
json failure_json(const SendFailure& failure) {
    return {{"kind", static_cast<int>(failure.error.kind)},
            {"status", failure.error.http_status},
            {"errcode", failure.error.errcode},
            {"recoverable", failure.recoverable}};
}

std::optional<SendFailure> failure_of(const json& value) {
    if (!value.is_object())
        return std::nullopt;
    SendFailure failure;
    const int kind = value.value("kind", 0);
    // Checked before the cast, so a stored number outside 0 to ErrorKind::signature is dropped;
    // the echo then comes back as not failed and not wedged.
    if (kind < 0 || kind > static_cast<int>(ErrorKind::signature))
        return std::nullopt;
    failure.error.kind = static_cast<ErrorKind>(kind);
    failure.error.http_status = value.value("status", 0);
    failure.error.errcode = value.value("errcode", "");
    failure.recoverable = value.value("recoverable", false);
    return failure;
}

} // namespace

// The pause doubles from `first` and stops at `longest`; the server's `retry_after` can only
// lengthen it, even past `longest`. With first 1 s and longest 60 s, attempt 1 gives 1 s, attempt
// 3 gives 4 s and attempt 7 gives 60 s instead of 64; a retry_after of 90 s makes each of these 90
// s.
std::chrono::milliseconds send_retry_delay(unsigned attempt,
                                           std::optional<std::chrono::milliseconds> retry_after,
                                           std::chrono::milliseconds first,
                                           std::chrono::milliseconds longest) {
    auto delay = first;
    // Stops once `longest` is reached, so a large `attempt` cannot overflow the doubling.
    for (unsigned i = 1; i < attempt && delay < longest; ++i)
        delay *= 2;
    delay = std::min(delay, longest);
    if (retry_after)
        delay = std::max(delay, std::min(*retry_after, longest_server_wait));
    return delay;
}

// Someone waiting for the outcome of an attempt that is out.
struct Settle {
    // The timer is set never to expire by itself; it serves as a signal that cancel() gives to
    // everyone waiting on it.
    explicit Settle(asio::any_io_executor executor)
        : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer; // cancelled once `result` is set
    std::optional<AbortResult> result;

    // The result is set before the cancel, so a waiter that wakes, or one that comes later and
    // never waits, finds it.
    void finish(AbortResult outcome) {
        result = std::move(outcome);
        timer.cancel();
    }
};

// One queued event. `echo.maybe_on_server` decides whether abort() and edit() may still change it,
// `in_flight` whether its attempt must be left to finish, and `wedged` whether run_room() passes
// over it.
struct SendQueue::Entry {
    QueuedEcho echo;
    std::optional<QueuedAttachment> file; // until it is uploaded
    std::optional<std::string> reason;    // a redaction's
    bool in_flight = false;
    // Stopped by a refusal: skipped until retried.
    bool wedged = false;
    // Its record says already that the server may hold it, written so when it was queued to
    // go out at once: the attempt needs no write of its own before it.
    bool stored_as_out = false;
    // Shared with the abort() calls that wait, so it outlives the entry when run_room() erases
    // that.
    std::shared_ptr<Settle> abort_waiting;
};

// One room's entries in sending order. `running` is true from the moment start_room() spawns the
// task until run_room() leaves its loop, so at most one attempt per room is out and events go in
// list order, wedged ones aside.
struct SendQueue::RoomQueue {
    explicit RoomQueue(std::string id, asio::any_io_executor executor)
        : room_id(std::move(id)), wake(executor, asio::steady_timer::time_point::max()) {}

    std::string room_id;
    // A list: the entry whose attempt is out is held by reference across the wait.
    std::list<Entry> entries;
    struct Sent {
        QueuedEcho echo;
        // Its event is in the room's timeline: the echo has nothing left to show, and is kept
        // only so a repeated request under its transaction ID finds the event.
        bool shown = false;
    };
    std::vector<Sent> sent;
    bool running = false;
    asio::steady_timer wake;
    std::optional<asio::steady_timer::time_point> retry_at;
    // The server's own retry_after: unlike the queue's pause, nothing cuts it short, since an
    // earlier attempt would only be refused again (and may make the server wait longer).
    std::optional<asio::steady_timer::time_point> server_not_before;
    // Goes back to 0 only on a successful send; it is the `attempt` given to send_retry_delay().
    unsigned failures_in_row = 0;
};

namespace {

// MessagePack rather than JSON text, since it can hold the file's bytes as binary. The optional
// members are written only when set, and restore() reads each by the same name. The echo's state
// is not stored: restore() derives `failed` from a stored failure.
std::vector<std::uint8_t> record_of(const QueuedEcho& echo,
                                    const std::optional<QueuedAttachment>& file,
                                    const std::optional<std::string>& reason) {
    json record = {{"v", record_format},
                   {"room", echo.room_id},
                   {"txn", echo.transaction_id},
                   {"type", echo.type},
                   {"content", echo.content},
                   {"maybe_on_server", echo.maybe_on_server},
                   {"queued_at", echo.queued_at_ms}};
    if (echo.redacts)
        record["redacts"] = *echo.redacts;
    if (reason)
        record["reason"] = *reason;
    if (echo.failure)
        record["failure"] = failure_json(*echo.failure);
    if (file)
        record["file"] = {{"name", file->file_name},
                          {"content_type", file->content_type},
                          {"bytes", json::binary(file->bytes)}};
    return json::to_msgpack(record);
}

} // namespace

SendQueue::SendQueue(SendQueueBackend backend, asio::any_io_executor executor,
                     SendQueueOptions options)
    : backend_(std::move(backend)), executor_(std::move(executor)), options_(options) {}

SendQueue::~SendQueue() = default;

std::expected<void, Error> SendQueue::persist(const Entry& entry) {
    auto* store = backend_.state_store ? backend_.state_store() : nullptr;
    if (!store)
        return std::unexpected(invalid("the client was shut down"));
    const auto record = record_of(entry.echo, entry.file, entry.reason);
    return store->put_send_entry(entry.echo.room_id, entry.echo.transaction_id, record);
}

void SendQueue::forget(const Entry& entry) {
    // A row left behind is sent again after a restart under the same transaction ID, which the
    // server answers with the event it already holds: a duplicate cannot come of it.
    if (auto* store = backend_.state_store ? backend_.state_store() : nullptr)
        (void)store->remove_send_entry(entry.echo.room_id, entry.echo.transaction_id);
}

SendQueue::RoomQueue& SendQueue::room(const std::string& room_id) {
    auto found = rooms_.find(room_id);
    // The RoomQueue sits behind a unique_ptr, so references to it held across a wait stay good
    // while other rooms are added.
    if (found == rooms_.end())
        found = rooms_.emplace(room_id, std::make_unique<RoomQueue>(room_id, executor_)).first;
    return *found->second;
}

// Hands over the room's whole list, sent echoes first, then the queued ones in order. `shown` is
// not set back here, so the backend is asked no more about an echo once its event has appeared.
void SendQueue::echoes_changed(RoomQueue& room) {
    if (!backend_.echoes_changed)
        return;
    std::vector<QueuedEcho> echoes;
    echoes.reserve(room.sent.size() + room.entries.size());
    // Once shown as their events, sent echoes would only be copied, compared and left out
    // again on every step of every later message.
    for (auto& sent : room.sent) {
        if (!sent.shown && backend_.event_shown)
            sent.shown = backend_.event_shown(room.room_id, sent.echo);
        if (!sent.shown)
            echoes.push_back(sent.echo);
    }
    for (const auto& entry : room.entries)
        echoes.push_back(entry.echo);
    backend_.echoes_changed(room.room_id, std::move(echoes));
}

// Can run once: `restored_` is set before the load, and start_room() does nothing until then, so
// entries queued earlier wait here to take their place among the stored ones. If the load fails,
// those entries are still started.
std::expected<std::vector<QueuedEcho>, Error> SendQueue::restore() {
    if (restored_ || stopped_)
        return std::unexpected(invalid("the send queue was restored already or shut down"));
    restored_ = true;
    auto* store = backend_.state_store ? backend_.state_store() : nullptr;
    if (!store)
        return std::unexpected(invalid("the client was shut down"));
    auto records = store->load_send_entries();
    if (!records) {
        for (auto& [id, queue] : rooms_)
            start_room(*queue);
        return std::unexpected(std::move(records.error()));
    }
    std::vector<QueuedEcho> loaded;
    std::map<std::string, std::list<Entry>> earlier;
    // Splicing moves the list nodes without copying an entry. No task is running yet, so none of
    // them is in flight.
    for (auto& [id, queue] : rooms_)
        earlier[id].splice(earlier[id].end(), queue->entries);
    for (const auto& record : *records) {
        const auto bytes = record.bytes();
        // With exceptions off, malformed bytes give a discarded value, which is not an object and
        // is skipped below.
        const json value = json::from_msgpack(bytes.begin(), bytes.end(), true, false);
        // An unreadable record cannot be sent; the others still are.
        if (!value.is_object() || value.value("v", 0) != record_format || !value.contains("room") ||
            !value["room"].is_string() || !value.contains("txn") || !value["txn"].is_string() ||
            !value.contains("type") || !value["type"].is_string() || !value.contains("content") ||
            !value["content"].is_object())
            continue;
        Entry entry;
        entry.echo.room_id = value["room"].get<std::string>();
        entry.echo.transaction_id = value["txn"].get<std::string>();
        entry.echo.type = value["type"].get<std::string>();
        entry.echo.content = value["content"];
        entry.echo.maybe_on_server = value.value("maybe_on_server", false);
        entry.echo.queued_at_ms = value.value("queued_at", std::int64_t{0});
        if (const auto it = value.find("redacts"); it != value.end() && it->is_string())
            entry.echo.redacts = it->get<std::string>();
        if (const auto it = value.find("reason"); it != value.end() && it->is_string())
            entry.reason = it->get<std::string>();
        if (const auto it = value.find("failure"); it != value.end()) {
            entry.echo.failure = failure_of(*it);
            // A failure that is not recoverable comes back wedged and waits for retry(); a
            // recoverable one is tried again in its turn, the old pause being gone.
            if (entry.echo.failure) {
                entry.echo.state = SendState::failed;
                entry.wedged = !entry.echo.failure->recoverable;
            }
        }
        if (const auto it = value.find("file"); it != value.end() && it->is_object()) {
            const auto& file = *it;
            // An attachment without its bytes is skipped whole; sending it would put out an event
            // with no file.
            if (!file.contains("bytes") || !file["bytes"].is_binary())
                continue;
            entry.file = QueuedAttachment{file.value("name", ""), file.value("content_type", ""),
                                          file["bytes"].get_binary()};
            entry.echo.attachment = true;
        }
        // Queued in this run before the restore: in memory already, and announced then. It
        // takes its place in the store's order all the same.
        auto& queue = room(entry.echo.room_id);
        // Example: the store holds a, b and c, and c was queued in this run. a and b are built
        // from their records, then c's existing node is moved behind them, which gives a, b, c
        // with c not announced twice.
        const auto known = std::ranges::find_if(earlier[entry.echo.room_id], [&](const Entry& e) {
            return e.echo.transaction_id == entry.echo.transaction_id;
        });
        if (known != earlier[entry.echo.room_id].end()) {
            queue.entries.splice(queue.entries.end(), earlier[entry.echo.room_id], known);
            continue;
        }
        loaded.emplace_back(entry.echo);
        queue.entries.push_back(std::move(entry));
    }
    // Entries of this run that matched no readable record go last, in the order they had.
    for (auto& [id, left] : earlier)
        room(id).entries.splice(room(id).entries.end(), left);
    std::ranges::stable_sort(loaded, {}, &QueuedEcho::room_id);
    std::vector<QueuedEcho> restored;
    for (auto& [id, queue] : rooms_) {
        for (const auto& echo : loaded)
            if (echo.room_id == id) {
                restored.push_back(echo);
                updates_.publish(send_queue_update::Restored{echo});
            }
        if (!queue->entries.empty())
            echoes_changed(*queue);
        start_room(*queue);
    }
    return restored;
}

// Validates, stores, then adds to memory, in that order: an entry that is refused or cannot be
// stored leaves nothing in the list and starts no task. queue_event(), queue_attachment() and
// queue_redaction() all end here, so their own checks cover only what is special to them.
std::expected<void, Error> SendQueue::enqueue(Entry entry) {
    if (stopped_)
        return std::unexpected(invalid("the send queue was shut down"));
    if (!RoomId::parse(entry.echo.room_id))
        return std::unexpected(invalid("not a room ID"));
    if (entry.echo.type.empty() || entry.echo.transaction_id.empty())
        return std::unexpected(invalid("an event type and a transaction ID are needed"));
    if (!entry.echo.content.is_object())
        return std::unexpected(invalid("event content must be an object"));
    auto& queue = room(entry.echo.room_id);
    const auto& txn = entry.echo.transaction_id;
    const auto same = [&](const auto& echo) { return echo.transaction_id == txn; };
    // Sent echoes count too, so a repeated transaction ID is refused while its echo is among the
    // kept ones; find_echo() then gives the event ID.
    if (std::ranges::any_of(queue.entries, [&](const Entry& e) { return same(e.echo); }) ||
        std::ranges::any_of(queue.sent,
                            [&](const RoomQueue::Sent& sent) { return same(sent.echo); }))
        return std::unexpected(invalid("the transaction ID is queued in the room already"));
    entry.echo.queued_at_ms = now_ms();
    // Sent at once when nothing is ahead of it and nothing holds the room back: then its one
    // record is the one the attempt would write, saying the server may hold it.
    const bool goes_out_now =
        restored_ && enabled_ && !queue.running && !queue.retry_at && !queue.server_not_before &&
        std::ranges::all_of(queue.entries, [](const Entry& e) { return e.wedged; });
    // True only in the record. In memory the flag goes back to false until run_room() takes the
    // entry, so an abort() or edit() that comes first still works.
    entry.echo.maybe_on_server = goes_out_now;
    // In the store before anything goes out: a message the user saw queued survives a crash.
    auto kept = persist(entry);
    entry.echo.maybe_on_server = false;
    if (!kept)
        return std::unexpected(std::move(kept.error()));
    entry.stored_as_out = goes_out_now;
    queue.entries.push_back(std::move(entry));
    updates_.publish(send_queue_update::NewEcho{queue.entries.back().echo});
    echoes_changed(queue);
    start_room(queue);
    return {};
}

std::expected<void, Error> SendQueue::queue_event(std::string room_id, std::string type,
                                                  json content, std::string txn_id) {
    Entry entry;
    entry.echo.room_id = std::move(room_id);
    entry.echo.type = std::move(type);
    entry.echo.content = std::move(content);
    entry.echo.transaction_id = std::move(txn_id);
    return enqueue(std::move(entry));
}

std::expected<void, Error> SendQueue::queue_attachment(std::string room_id, std::string type,
                                                       json content, QueuedAttachment file,
                                                       std::string txn_id) {
    // `url` or `file` is set by attempt(), depending on whether the room is encrypted. Content
    // that is not an object passes here and is refused by enqueue().
    if (content.is_object() && (content.contains("url") || content.contains("file")))
        return std::unexpected(invalid("the upload fills in the attachment's URL"));
    Entry entry;
    entry.echo.room_id = std::move(room_id);
    entry.echo.type = std::move(type);
    entry.echo.content = std::move(content);
    entry.echo.transaction_id = std::move(txn_id);
    entry.echo.attachment = true;
    entry.file = std::move(file);
    return enqueue(std::move(entry));
}

std::expected<void, Error> SendQueue::queue_redaction(std::string room_id, std::string target,
                                                      std::optional<std::string> reason,
                                                      std::string txn_id) {
    if (!EventId::parse(target))
        return std::unexpected(invalid("not an event ID"));
    Entry entry;
    entry.echo.room_id = std::move(room_id);
    entry.echo.type = "m.room.redaction";
    // Carried in the echo only: attempt() sends a redaction from `redacts` and `reason`, not from
    // this content.
    entry.echo.content = {{"redacts", target}};
    if (reason)
        entry.echo.content["reason"] = *reason;
    entry.echo.redacts = std::move(target);
    entry.reason = std::move(reason);
    entry.echo.transaction_id = std::move(txn_id);
    return enqueue(std::move(entry));
}

// Ends in one of four ways: nothing found gives the default result, an entry in flight waits for
// its attempt, one the server may hold is kept, and any other is removed from store and memory.
asio::awaitable<AbortResult> SendQueue::abort(std::string room_id, std::string txn_id) {
    auto self = shared_from_this();
    const auto found_room = rooms_.find(room_id);
    if (found_room == rooms_.end())
        co_return AbortResult{};
    auto& queue = *found_room->second;
    const auto entry = std::ranges::find_if(
        queue.entries, [&](const Entry& e) { return e.echo.transaction_id == txn_id; });
    if (entry == queue.entries.end())
        co_return AbortResult{};
    if (entry->in_flight) {
        // Pulling the request back would leave its outcome unknown; its answer decides.
        if (!entry->abort_waiting)
            entry->abort_waiting = std::make_shared<Settle>(executor_);
        // A copy of the pointer, since run_room() may erase the entry before this coroutine
        // resumes. Several aborts share one Settle, and the loop tests `result` so that a wake
        // without one waits again.
        auto settle = entry->abort_waiting;
        while (!settle->result) {
            boost::system::error_code ignored;
            co_await settle->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        co_return *settle->result;
    }
    if (entry->echo.maybe_on_server)
        co_return AbortResult{AbortOutcome::kept, std::nullopt};
    forget(*entry);
    queue.entries.erase(entry);
    updates_.publish(send_queue_update::Cancelled{room_id, txn_id});
    echoes_changed(queue);
    co_return AbortResult{AbortOutcome::cancelled, std::nullopt};
}

std::expected<EditOutcome, Error> SendQueue::edit(const std::string& room_id,
                                                  const std::string& txn_id, json content) {
    const auto found_room = rooms_.find(room_id);
    if (found_room == rooms_.end())
        return EditOutcome::unknown;
    auto& queue = *found_room->second;
    const auto entry = std::ranges::find_if(
        queue.entries, [&](const Entry& e) { return e.echo.transaction_id == txn_id; });
    if (entry == queue.entries.end())
        return EditOutcome::unknown;
    if (!content.is_object())
        return std::unexpected(invalid("event content must be an object"));
    if (entry->echo.redacts || entry->echo.attachment)
        return std::unexpected(invalid("only a queued event's content can be replaced"));
    if (entry->in_flight || entry->echo.maybe_on_server)
        return EditOutcome::too_late;
    // The new content is stored from a copy first, so a failed write leaves the entry as it was.
    // The copy keeps a recorded failure: editing a wedged entry does not restart it, retry() does.
    Entry changed;
    changed.echo = entry->echo;
    changed.echo.content = content;
    changed.reason = entry->reason;
    if (auto kept = persist(changed); !kept)
        return std::unexpected(std::move(kept.error()));
    // The record just written says the server does not hold the event, so run_room() must write
    // its own again before the request.
    entry->stored_as_out = false;
    entry->echo.content = content;
    updates_.publish(send_queue_update::Edited{room_id, txn_id, std::move(content)});
    echoes_changed(queue);
    return EditOutcome::edited;
}

bool SendQueue::retry(const std::string& room_id, const std::string& txn_id) {
    const auto found_room = rooms_.find(room_id);
    if (found_room == rooms_.end())
        return false;
    auto& queue = *found_room->second;
    const auto entry = std::ranges::find_if(
        queue.entries, [&](const Entry& e) { return e.echo.transaction_id == txn_id; });
    if (entry == queue.entries.end() || entry->echo.state != SendState::failed)
        return false;
    // The state stays `failed` so that run_room() announces Resending. `server_not_before` is left
    // alone, so a retry inside the server's wait begins only when that ends.
    entry->wedged = false;
    queue.retry_at.reset();
    wake(queue);
    return true;
}

void SendQueue::set_enabled(bool enabled) {
    // Switching off cuts no request short; each room's task stops the next time it looks at the
    // queue.
    enabled_ = enabled;
    if (!enabled)
        return;
    for (auto& [id, queue] : rooms_) {
        queue->retry_at.reset();
        wake(*queue);
    }
}

void SendQueue::enable_room(const std::string& room_id) {
    const auto found = rooms_.find(room_id);
    if (found == rooms_.end())
        return;
    found->second->retry_at.reset();
    wake(*found->second);
}

std::vector<QueuedEcho> SendQueue::echoes() const {
    std::vector<QueuedEcho> out;
    for (const auto& [id, queue] : rooms_)
        for (const auto& entry : queue->entries)
            out.push_back(entry.echo);
    return out;
}

std::optional<QueuedEcho> SendQueue::find_echo(const std::string& room_id,
                                               const std::string& txn_id) const {
    const auto found = rooms_.find(room_id);
    if (found == rooms_.end())
        return std::nullopt;
    const RoomQueue& queue = *found->second;
    for (const auto& entry : queue.entries)
        if (entry.echo.transaction_id == txn_id)
            return entry.echo;
    for (const auto& sent : queue.sent)
        if (sent.echo.transaction_id == txn_id)
            return sent.echo;
    return std::nullopt;
}

void SendQueue::shut_down() {
    // Set first, so a woken task sees it and ends. An attempt that is out is not cut short here,
    // and run_room() returns after it without settling anybody, which is why waiting aborts are
    // answered below.
    stopped_ = true;
    for (auto& [id, queue] : rooms_) {
        queue->wake.cancel();
        // Whoever waits for an abort learns the entry stays, as it does in the store.
        for (auto& entry : queue->entries)
            if (entry.abort_waiting && !entry.abort_waiting->result)
                entry.abort_waiting->finish({AbortOutcome::kept, std::nullopt});
    }
}

// Covers both cases: the cancel wakes a paused task, and start_room() spawns one if none is
// running.
void SendQueue::wake(RoomQueue& queue) {
    queue.wake.cancel();
    start_room(queue);
}

void SendQueue::start_room(RoomQueue& queue) {
    if (queue.running || stopped_ || !restored_ || !enabled_ || queue.entries.empty())
        return;
    // Set before the spawn, so a second call before the task first runs starts no other.
    queue.running = true;
    asio::co_spawn(executor_, run_room(queue.room_id), asio::detached);
}

asio::awaitable<std::expected<std::string, Error>> SendQueue::attempt(Entry& entry) {
    // A reference, so the send at the end uses the content that the upload step put into the
    // entry.
    const auto& echo = entry.echo;
    if (echo.redacts)
        co_return co_await backend_.send_redaction(echo.room_id, *echo.redacts, entry.reason,
                                                   echo.transaction_id);
    if (entry.file) {
        // Asked before the upload, because it decides whether the file's bytes leave as ciphertext
        // or as they are.
        auto encrypted = backend_.room_encrypted(echo.room_id);
        if (!encrypted)
            co_return std::unexpected(std::move(encrypted.error()));
        json content = echo.content;
        if (*encrypted) {
            auto sealed = encrypt_attachment(entry.file->bytes);
            if (!sealed)
                co_return std::unexpected(std::move(sealed.error()));
            // The upload names neither the real content type nor the file name; what a reader
            // needs to decrypt the file goes into the event through encrypted_file_json().
            auto uploaded =
                co_await backend_.upload(sealed->ciphertext, "application/octet-stream", {});
            if (!uploaded)
                co_return std::unexpected(std::move(uploaded.error()));
            const auto uri = ContentUri::parse(*uploaded);
            if (!uri)
                co_return std::unexpected(
                    Error::make(ErrorKind::bad_response, "upload answer without a content URI"));
            content["file"] = encrypted_file_json(*sealed, *uri);
        } else {
            auto uploaded = co_await backend_.upload(entry.file->bytes, entry.file->content_type,
                                                     entry.file->file_name);
            if (!uploaded)
                co_return std::unexpected(std::move(uploaded.error()));
            content["url"] = *uploaded;
        }
        if (stopped_)
            co_return std::unexpected(invalid("the send queue was shut down"));
        // Kept with the file's place on the server (and its key), so a later attempt or a
        // restart sends the event without uploading the file again.
        Entry uploaded;
        // `file` stays empty, which drops the bytes from the stored record. Memory follows only
        // once the write succeeded; if it fails, the entry keeps its file and the next attempt
        // uploads again.
        uploaded.echo = entry.echo;
        uploaded.echo.content = content;
        uploaded.reason = entry.reason;
        if (auto kept = persist(uploaded); !kept)
            co_return std::unexpected(std::move(kept.error()));
        entry.echo.content = std::move(content);
        entry.file.reset();
    }
    co_return co_await backend_.send_event(echo.room_id, echo.type, echo.content,
                                           echo.transaction_id);
}

asio::awaitable<void> SendQueue::run_room(std::string room_id) {
    // Keeps the queue alive while the task is suspended. The queue's state is used without a lock,
    // so callers and the room tasks must not run at the same time.
    auto self = shared_from_this();
    auto& queue = *rooms_.at(room_id);
    for (;;) {
        const auto next =
            std::ranges::find_if(queue.entries, [](const Entry& entry) { return !entry.wedged; });
        if (stopped_ || !enabled_ || next == queue.entries.end()) {
            queue.running = false;
            co_return;
        }
        const auto now = asio::steady_timer::clock_type::now();
        if (queue.server_not_before && now >= *queue.server_not_before)
            queue.server_not_before.reset();
        if (queue.retry_at && now >= *queue.retry_at)
            queue.retry_at.reset();
        if (queue.retry_at || queue.server_not_before) {
            // The later of the two limits counts, and one that is not set stands in as `now`.
            // Example: with retry_at in 2 s and server_not_before in 30 s the room waits 30 s, and
            // still does after retry() clears the first.
            queue.wake.expires_at(
                std::max(queue.retry_at.value_or(now), queue.server_not_before.value_or(now)));
            boost::system::error_code ignored;
            co_await queue.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            continue; // woken early or not, everything is looked at again
        }
        Entry& entry = *next;
        if (entry.echo.state == SendState::failed)
            updates_.publish(send_queue_update::Resending{room_id, entry.echo.transaction_id});
        // Written before the request: if the program dies while it is out, the next run knows
        // the server may hold the event.
        const bool known_before = entry.echo.maybe_on_server;
        // `known_before` remembers what earlier attempts left open, as the flag is now set for
        // this one.
        entry.echo.maybe_on_server = true;
        const bool stored_as_out = std::exchange(entry.stored_as_out, false);
        if (!known_before && !stored_as_out)
            if (auto kept = persist(entry); !kept) {
                // Without the record the request does not go out, since a crash would lose track
                // of it. The entry is wedged with the flag taken back, and the room goes on with
                // the next.
                entry.echo.maybe_on_server = false;
                entry.echo.state = SendState::failed;
                entry.echo.failure = SendFailure{kept.error(), false};
                entry.wedged = true;
                updates_.publish(send_queue_update::Failed{room_id, entry.echo.transaction_id,
                                                           *entry.echo.failure});
                echoes_changed(queue);
                continue;
            }
        entry.in_flight = true;
        entry.echo.state = SendState::sending;
        entry.echo.failure.reset();
        echoes_changed(queue);

        // `entry` and `next` stay valid across this wait: list nodes do not move, and abort() does
        // not erase an entry in flight.
        auto sent = co_await attempt(entry);
        entry.in_flight = false;
        // After a shutdown nothing more is written: the record stays as it was, saying the server
        // may hold the event, and the next run finds it there.
        if (stopped_) {
            queue.running = false;
            co_return;
        }
        // Copied, because the entry is erased before the updates go out.
        const auto txn = entry.echo.transaction_id;
        if (sent) {
            forget(entry);
            queue.failures_in_row = 0;
            QueuedEcho echo = entry.echo;
            echo.state = SendState::sent;
            echo.event_id = *sent;
            echo.failure.reset();
            queue.sent.push_back({echo});
            // The 33rd sent echo pushes out the oldest, whose transaction ID enqueue() and
            // find_echo() then no longer know.
            if (queue.sent.size() > kept_sent_echoes)
                queue.sent.erase(queue.sent.begin());
            if (entry.abort_waiting)
                entry.abort_waiting->finish({AbortOutcome::sent, *sent});
            queue.entries.erase(next);
            updates_.publish(send_queue_update::Sent{room_id, txn, *sent});
            echoes_changed(queue);
            continue;
        }
        SendFailure failure{sent.error(), recoverable(sent.error())};
        // Cleared only if no earlier attempt left the question open. Example: a timeout, then a
        // 403: the 403 proves only that the second request did nothing, so the flag stays and an
        // abort answers `kept`.
        if (!known_before && !outcome_unknown(sent.error()))
            entry.echo.maybe_on_server = false;
        if (entry.abort_waiting && !entry.echo.maybe_on_server) {
            // The server refused it, so the abort can take it away.
            forget(entry);
            entry.abort_waiting->finish({AbortOutcome::cancelled, std::nullopt});
            queue.entries.erase(next);
            updates_.publish(send_queue_update::Cancelled{room_id, txn});
            echoes_changed(queue);
            continue;
        }
        if (entry.abort_waiting) {
            // Answered and reset, so an abort() during a later attempt gets a Settle of its own
            // rather than this old answer.
            entry.abort_waiting->finish({AbortOutcome::kept, std::nullopt});
            entry.abort_waiting.reset();
        }
        entry.echo.state = SendState::failed;
        entry.echo.failure = failure;
        entry.wedged = !failure.recoverable;
        (void)persist(entry);
        if (failure.recoverable) {
            // After a wedged entry the room goes straight on; here the entry keeps its place and
            // the whole room waits, which keeps later messages from overtaking it.
            ++queue.failures_in_row;
            std::optional<std::chrono::milliseconds> server_wait;
            if (failure.error.retry_after_ms)
                server_wait = std::chrono::milliseconds(
                    std::max<std::int64_t>(0, std::min<std::int64_t>(*failure.error.retry_after_ms,
                                                                     longest_server_wait.count())));
            const auto failed_at = asio::steady_timer::clock_type::now();
            queue.retry_at =
                failed_at + send_retry_delay(queue.failures_in_row, server_wait,
                                             options_.first_retry, options_.longest_retry);
            if (server_wait)
                queue.server_not_before = failed_at + *server_wait;
        }
        updates_.publish(send_queue_update::Failed{room_id, txn, std::move(failure),
                                                   entry.echo.maybe_on_server});
        echoes_changed(queue);
    }
}

} // namespace pomeli::mx
