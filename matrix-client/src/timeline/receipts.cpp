// The account's own read receipts, posted from a timeline.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/matrix_request.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"

#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, Error>> EventCache::send_receipt(std::string room_id,
                                                                     ReceiptType type,
                                                                     std::string event_id,
                                                                     ReceiptThread thread) {
    auto self = shared_from_this();
    const auto room = RoomId::parse(room_id);
    const auto event = EventId::parse(event_id);
    if (!room || !event)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "not a room or event ID"));
    auto client = client_.lock();
    const auto* session = client ? client->session() : nullptr;
    auto http = client ? client->http_client() : nullptr;
    if (!session || !http)
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "the client has no session or was shut down"));
    const auto access = SecretBuffer::copy_of(session->access_token.bytes());
    MatrixRequest request;
    request.method = "POST";
    request.path = {"_matrix",
                    "client",
                    "v3",
                    "rooms",
                    *room,
                    "receipt",
                    PathSegment(type == ReceiptType::read ? "m.read" : "m.read.private"),
                    *event};
    nlohmann::json body = nlohmann::json::object();
    if (thread.kind == ReceiptThread::Kind::thread)
        body["thread_id"] = thread.root;
    else if (thread.kind == ReceiptThread::Kind::main)
        body["thread_id"] = "main";
    request.body = std::move(body);
    request.timeout = client->request_timeout();
    const auto homeserver = client->homeserver();
    client.reset();
    auto answer = matrix_call(*http, homeserver, &access, std::move(request));
    auto answered = co_await std::move(answer);
    if (!answered)
        co_return std::unexpected(std::move(answered.error()));
    co_return std::expected<void, Error>{};
}

} // namespace pomeli::mx
