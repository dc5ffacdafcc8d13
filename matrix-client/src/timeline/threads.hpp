// The threads of a room as the server lists them (`/threads`): their roots, newest activity
// first, each with its bundled summary, and the token for the next page.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/timeline/timeline_event.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {

class Client;

enum class ThreadListInclude : std::uint8_t { all = 0, participated = 1 };

struct ThreadList {
    // Root events, with `unsigned["m.relations"]["m.thread"]` as the server bundled it.
    std::vector<TimelineEvent> roots;
    std::optional<std::string> next_batch; // nothing: the last page
};

// GET /v1/rooms/{roomId}/threads. Failures: invalid_input (a malformed room ID, no session),
// the network's, bad_response.
boost::asio::awaitable<std::expected<ThreadList, Error>>
list_threads(Client& client, std::string room_id, ThreadListInclude include,
             std::optional<std::string> from, std::size_t limit);

} // namespace pomeli::mx
