// Looking one event up in the cache, then on the server.
#include "matrix-client/src/timeline/event_lookup.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/matrix_request.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"

#include <optional>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {
namespace {

namespace asio = boost::asio;

// A single event is small; a server sending more is not sending one event.
constexpr std::size_t event_answer_cap = 1024 * 1024;

std::optional<TimelineEvent> cached_event(EventCache& cache, const std::string& room_id,
                                          const std::string& event_id) {
    auto found = cache.find_event(room_id, event_id);
    if (!found || !*found)
        return std::nullopt;
    return std::move((*found)->event);
}

asio::awaitable<std::expected<nlohmann::json, Error>>
server_event(Client& client, const RoomId& room, const EventId& event) {
    const auto self = client.shared_from_this();
    const auto* session = client.session();
    auto http = client.http_client();
    if (!session || !http)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no session"));
    const auto access = SecretBuffer::copy_of(session->access_token.bytes());
    MatrixRequest request;
    request.path = {"_matrix", "client", "v3", "rooms", room, "event", event};
    request.timeout = client.request_timeout();
    request.max_body_bytes = event_answer_cap;
    auto calling = matrix_call(*http, client.homeserver(), &access, std::move(request));
    co_return co_await std::move(calling);
}

} // namespace

asio::awaitable<std::expected<nlohmann::json, Error>>
fetch_server_event(Client& client, const RoomId& room, const EventId& event) {
    const auto self = client.shared_from_this();
    auto asking = server_event(client, room, event);
    auto answer = co_await std::move(asking);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    auto found = read_timeline_event(*answer);
    // A server answering with another event than the one asked for is not believed.
    if (!found || found->event_id != event.str())
        co_return std::unexpected(Error::make(ErrorKind::bad_response, "not the event"));
    if (found->type != "m.room.encrypted")
        co_return std::move(*answer);
    auto cache = client.event_cache();
    auto clear = cache ? cache->decrypt(room.str(), *found) : std::nullopt;
    if (!clear)
        co_return std::move(*answer);
    nlohmann::json content = std::move(clear->content);
    // The relation travels outside the encryption, where the server aggregates it.
    if (const auto relation = answer->find("content");
        relation != answer->end() && relation->is_object() && relation->contains("m.relates_to"))
        content["m.relates_to"] = (*relation)["m.relates_to"];
    (*answer)["type"] = std::move(clear->type);
    (*answer)["content"] = std::move(content);
    // What an envelope says in the clear of its state key was never encrypted.
    answer->erase("state_key");
    co_return std::move(*answer);
}

asio::awaitable<std::expected<FoundEvent, Error>>
find_room_event(Client& client, const RoomId& room, const EventId& event) {
    const auto self = client.shared_from_this();
    auto cache = client.event_cache();
    std::optional<TimelineEvent> found =
        cache ? cached_event(*cache, room.str(), event.str()) : std::nullopt;
    if (!found) {
        auto asking = server_event(client, room, event);
        auto answer = co_await std::move(asking);
        if (!answer)
            co_return std::unexpected(std::move(answer.error()));
        found = read_timeline_event(*answer);
        // A server answering with another event than the one asked for is not believed.
        if (!found || found->event_id != event.str())
            co_return std::unexpected(Error::make(ErrorKind::bad_response, "not the event"));
    }
    if (found->type != "m.room.encrypted")
        co_return FoundEvent{std::move(found->type), std::move(found->content)};
    // The event cache may be gone after a shut-down while the request was out.
    cache = client.event_cache();
    auto clear = cache ? cache->decrypt(room.str(), *found) : std::nullopt;
    if (!clear)
        co_return std::unexpected(Error::make(ErrorKind::decryption, "no key opens the event"));
    co_return FoundEvent{std::move(clear->type), std::move(clear->content)};
}

} // namespace pomeli::mx
