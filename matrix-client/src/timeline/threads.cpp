// Listing a room's threads.
#include "matrix-client/src/timeline/threads.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/matrix_request.hpp"

#include <utility>

namespace pomeli::mx {

// Fetches one page of a room's threads and turns the answer into root events and a token for the
// next page. The room ID and session are checked before the request is built, and the call's own
// errors are passed on as they are. The client is held by reference, so it must outlive the
// coroutine.
boost::asio::awaitable<std::expected<ThreadList, Error>>
list_threads(Client& client, std::string room_id, ThreadListInclude include,
             std::optional<std::string> from, std::size_t limit) {
    const auto room = RoomId::parse(room_id);
    if (!room)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "not a room ID"));
    const auto* session = client.session();
    auto http = client.http_client();
    if (!session || !http)
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "the client has no session or was shut down"));
    // The call is given a pointer to the token, so a copy is kept in this coroutine until the
    // answer is in, whatever becomes of the session meanwhile.
    const auto token = SecretBuffer::copy_of(session->access_token.bytes());
    MatrixRequest request;
    request.path = {"_matrix", "client", "v1", "rooms", *room, "threads"};
    request.query = {{"include", include == ThreadListInclude::all ? "all" : "participated"},
                     {"limit", std::to_string(limit)}};
    if (from)
        request.query.emplace_back("from", std::move(*from));
    request.timeout = client.request_timeout();
    auto call = matrix_call(*http, client.homeserver(), &token, std::move(request));
    auto answer = co_await std::move(call);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    const auto* chunk = json_member(*answer, "chunk");
    // An empty array is a valid page with no threads; only a missing or non-array chunk is an
    // error.
    if (!chunk || !chunk->is_array())
        co_return std::unexpected(
            Error::make(ErrorKind::bad_response, "threads answer without chunk"));
    ThreadList list;
    // Entries that can't be read as events are skipped, so a page may hold fewer roots than the
    // server sent. Judge the end of the list by next_batch, not by the count.
    for (const auto& raw : *chunk)
        if (auto root = read_timeline_event(raw))
            list.roots.push_back(std::move(*root));
    if (const auto* next = json_member(*answer, "next_batch"); next && next->is_string())
        list.next_batch = next->get<std::string>();
    co_return list;
}

} // namespace pomeli::mx
