// The client's side of the send queue: what the queue sends through, and the rooms' live
// timelines that show its echoes.
#include "matrix-client/src/client/client.hpp"

#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/crypto/megolm_machine.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/send/encrypted_send.hpp"
#include "matrix-client/src/send/room_send.hpp"
#include "matrix-client/src/send/send_queue.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include <boost/asio/this_coro.hpp>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The one answer for a client that can no longer act, whether its weak pointer has expired or
// `shut_down_` is set, so both look the same to whoever waits on the queue.
Error gone() {
    return Error::make(ErrorKind::invalid_input, "the client was shut down");
}

// Takes its texts and content by value, because the coroutine suspends before its first statement
// and its frame must own them by the time it runs.
asio::awaitable<std::expected<std::string, Error>> queue_send_event(std::weak_ptr<Client> weak,
                                                                    std::string room_id,
                                                                    std::string type, json content,
                                                                    std::string txn_id) {
    // The strong reference lives in the frame, so the client can't be destroyed while the send is
    // under way.
    auto client = weak.lock();
    if (!client)
        co_return std::unexpected(gone());
    const auto room = RoomId::parse(room_id);
    if (!room)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "not a room ID"));
    // The queue's own transaction ID goes along: a homeserver recognises a repeated ID, so a retry
    // with the same one doesn't post the event twice.
    auto sent =
        co_await client->send_event(*room, std::move(type), std::move(content), std::move(txn_id));
    if (!sent)
        co_return std::unexpected(std::move(sent.error()));
    co_return std::move(sent->event_id);
}

// Same pattern as `queue_send_event`, but ends in `Client::redact_event`, which makes its own
// check for a shutdown during the request.
asio::awaitable<std::expected<std::string, Error>>
queue_send_redaction(std::weak_ptr<Client> weak, std::string room_id, std::string target,
                     std::optional<std::string> reason, std::string txn_id) {
    auto client = weak.lock();
    if (!client)
        co_return std::unexpected(gone());
    const auto room = RoomId::parse(room_id);
    const auto event = EventId::parse(target);
    if (!room || !event)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "not a room or event ID"));
    // `redact_event` takes both IDs by reference; they are locals of this frame, which stays alive
    // until the inner coroutine has ended.
    co_return co_await client->redact_event(*room, *event, std::move(reason), std::move(txn_id));
}

// `bytes` is a view and isn't copied here, so the caller's buffer must stay valid until the
// returned awaitable has finished.
asio::awaitable<std::expected<std::string, Error>>
queue_upload(std::weak_ptr<Client> weak, std::span<const std::uint8_t> bytes,
             std::string content_type, std::optional<std::string> file_name) {
    auto client = weak.lock();
    if (!client)
        co_return std::unexpected(gone());
    auto uri = co_await client->upload_media(bytes, std::move(content_type), std::move(file_name));
    if (!uri)
        co_return std::unexpected(std::move(uri.error()));
    co_return uri->str();
}

// Whether what is sent to the room must be encrypted: the same rule as every send there, so an
// attachment never goes up in the clear to a room whose messages are encrypted.
std::expected<bool, Error> room_needs_encryption(Client& client, const std::string& room_id) {
    // A room the store doesn't know leaves the view at its defaults, and `send_encryption` still
    // makes the decision; it isn't taken here as "not encrypted".
    RoomEncryptionView view;
    if (const auto room = client.rooms()->room(room_id)) {
        view.state = room->info().encryption;
        view.encryption_content = room->state_content("m.room.encryption", "");
    }
    // Declared outside the branch because `send_encryption` is given the store inside it further
    // down.
    std::optional<MegolmStore> records;
    auto* machine = client.room_encryption();
    // Without a running machine the room's records are read straight from the crypto store, so the
    // question can be answered before encryption is up. With neither machine nor store the call
    // fails instead of answering "no".
    if (!machine) {
        if (!client.stores().crypto)
            return std::unexpected(gone());
        auto opened = MegolmStore::open(*client.stores().crypto);
        if (!opened)
            return std::unexpected(std::move(opened.error()));
        records.emplace(std::move(*opened));
    }
    // Dereferencing `records` holds because each path without a machine has either filled it or
    // returned.
    auto how = send_encryption(room_id, view.state, view.encryption_content,
                               machine ? machine->store() : *records);
    if (!how)
        return std::unexpected(std::move(how.error()));
    // A value means a way to encrypt was chosen, an empty one means plain sending. Failures left
    // earlier as errors, so `false` can't stand for "could not tell".
    return how->has_value();
}

} // namespace

asio::awaitable<std::expected<std::string, Error>>
Client::redact_event(const RoomId& room, const EventId& target, std::optional<std::string> reason,
                     std::string txn_id) {
    // A copy of the token stays in the frame, so the request doesn't depend on the client's
    // session while it is suspended.
    auto token = token_copy();
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    // Keeps the client alive across the await: its members are passed to the request, and
    // `shut_down_` is read after it.
    const auto self = shared_from_this();
    auto http = http_;
    auto redacted =
        co_await put_redaction(*http, homeserver_, timeout_, *token, room, target, reason, txn_id);
    // Shutdown may have come while the request was in flight. The caller then gets `gone()` even
    // if the server accepted the redaction.
    if (shut_down_)
        co_return std::unexpected(gone());
    co_return redacted;
}

std::shared_ptr<SendQueue> Client::send_queue() {
    return send_queue(SendQueueOptions{});
}

// Creates the queue on the first call and hands out the same one afterwards, so `options` count
// just that once. Null after shutdown, even if a queue exists, since that check comes first.
std::shared_ptr<SendQueue> Client::send_queue(const SendQueueOptions& options) {
    if (shut_down_)
        return nullptr;
    if (send_queue_)
        return send_queue_;
    // The client owns the queue and the queue owns these callbacks; a strong pointer in them would
    // close a cycle and neither would be freed.
    const std::weak_ptr<Client> weak = weak_from_this();
    SendQueueBackend backend;
    // A plain lambda that passes its capture as an argument: the coroutine's frame gets its own
    // weak pointer and doesn't rely on the lambda object living on.
    backend.send_event = [weak](std::string room, std::string type, json content, std::string txn) {
        return queue_send_event(weak, std::move(room), std::move(type), std::move(content),
                                std::move(txn));
    };
    backend.send_redaction = [weak](std::string room, std::string target,
                                    std::optional<std::string> reason, std::string txn) {
        return queue_send_redaction(weak, std::move(room), std::move(target), std::move(reason),
                                    std::move(txn));
    };
    backend.upload = [weak](std::span<const std::uint8_t> bytes, std::string content_type,
                            std::optional<std::string> file_name) {
        return queue_upload(weak, bytes, std::move(content_type), std::move(file_name));
    };
    // A client can outlive its shutdown while someone still holds it, so a successful lock isn't
    // enough and the flag is tested as well.
    backend.room_encrypted = [weak](const std::string& room) -> std::expected<bool, Error> {
        auto client = weak.lock();
        if (!client || client->shut_down_)
            return std::unexpected(gone());
        return room_needs_encryption(*client, room);
    };
    // The pointer owns nothing, and the strong reference ends on return, so it is good just as
    // long as the client keeps its store. Null means there is no store to use.
    backend.state_store = [weak]() -> StateStore* {
        auto client = weak.lock();
        return client && !client->shut_down_ ? client->stores_.state.get() : nullptr;
    };
    // Turns the queue's echoes for one room into timeline entries, in the same order. A room
    // missing from the store has no timeline, so the update is dropped.
    backend.echoes_changed = [weak](const std::string& room_id, std::vector<QueuedEcho> echoes) {
        auto client = weak.lock();
        if (!client || client->shut_down_)
            return;
        const auto room = client->rooms_->room(room_id);
        if (!room)
            return;
        // The queue's echoes carry no sender; it is the session's user, or empty text when there
        // is no session.
        const std::string sender = client->session_ ? client->session_->user_id.str() : "";
        std::vector<PendingEcho> pending;
        pending.reserve(echoes.size());
        for (auto& echo : echoes)
            pending.push_back({std::move(echo.transaction_id), sender, std::move(echo.type),
                               std::move(echo.content), echo.state, std::move(echo.event_id),
                               echo.queued_at_ms});
        room->live_timeline()->set_local_echoes(std::move(pending));
    };
    // Answers true only when the live timeline has the event; a missing client, room or event ID
    // gives false.
    backend.event_shown = [weak](const std::string& room_id, const QueuedEcho& sent) {
        auto client = weak.lock();
        if (!client || client->shut_down_ || !sent.event_id)
            return false;
        const auto room = client->rooms_->room(room_id);
        return room && room->live_timeline()->shows_event(*sent.event_id);
    };
    // Stored before it is returned, so the next call finds it.
    send_queue_ = std::make_shared<SendQueue>(std::move(backend), executor_, options);
    return send_queue_;
}

} // namespace pomeli::mx
