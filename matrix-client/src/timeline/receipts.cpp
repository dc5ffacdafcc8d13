// The account's own read receipts, posted from a timeline.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/http/matrix_request.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"

#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {

namespace asio = boost::asio;

// Posts the account's read position to the server, either as a receipt on an event or as the
// room's fully-read marker. Both coroutines check the IDs first, then lock the weak client, build
// a POST and hand it to the client's call_done, whose result they return unchanged. Bad IDs and a
// missing client both come back as invalid_input, before anything is sent.
asio::awaitable<std::expected<void, Error>> EventCache::send_receipt(std::string room_id,
                                                                     ReceiptType type,
                                                                     std::string event_id,
                                                                     ReceiptThread thread) {
    // Holds the cache alive until the coroutine ends, since the caller may let go of it while the
    // request is waiting.
    auto self = shared_from_this();
    const auto room = RoomId::parse(room_id);
    const auto event = EventId::parse(event_id);
    if (!room || !event)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "not a room or event ID"));
    auto client = client_.lock();
    if (!client)
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "the client has no session or was shut down"));
    MatrixRequest request;
    request.method = "POST";
    request.repeat_safe = true; // the same receipt twice is one receipt
    request.path = {"_matrix",
                    "client",
                    "v3",
                    "rooms",
                    *room,
                    "receipt",
                    PathSegment(type == ReceiptType::read ? "m.read" : "m.read.private"),
                    *event};
    // An unthreaded receipt sends this empty object as it is. Only the other two kinds add
    // thread_id: the root's event ID for a thread, or the word "main" for the main timeline.
    nlohmann::json body = nlohmann::json::object();
    if (thread.kind == ReceiptThread::Kind::thread)
        body["thread_id"] = thread.root;
    else if (thread.kind == ReceiptThread::Kind::main)
        body["thread_id"] = "main";
    request.body = std::move(body);
    auto calling = client->call_done(std::move(request));
    // Drops the strong reference before waiting, so a slow request does not make this coroutine
    // keep the client alive.
    client.reset();
    co_return co_await std::move(calling);
}

// Here the event ID travels in the body, not the path, so it is parsed only to reject a malformed
// one and the original string is sent.
asio::awaitable<std::expected<void, Error>> EventCache::send_fully_read(std::string room_id,
                                                                        std::string event_id) {
    auto self = shared_from_this();
    const auto room = RoomId::parse(room_id);
    if (!room || !EventId::parse(event_id))
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "not a room or event ID"));
    auto client = client_.lock();
    if (!client)
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "the client has no session or was shut down"));
    MatrixRequest request;
    request.method = "POST";
    // Setting the marker to the same event again changes nothing, so a repeat does no harm.
    request.repeat_safe = true;
    request.path = {"_matrix", "client", "v3", "rooms", *room, "read_markers"};
    request.body = nlohmann::json{{"m.fully_read", event_id}};
    auto calling = client->call_done(std::move(request));
    client.reset();
    co_return co_await std::move(calling);
}

} // namespace pomeli::mx
