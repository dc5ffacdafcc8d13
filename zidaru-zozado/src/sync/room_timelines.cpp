// Looking rooms up and opening their timelines through the session's cache.
#include "zidaru-zozado/src/sync/room_timelines.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include <utility>

namespace pomeli::engine {

namespace asio = boost::asio;

// Turns the room a request names into a timeline in two steps: the ticket is checked and resolved
// to a joined room, then the cache is asked for that room's timeline under a key of room ID and
// optional thread root. The cache gets a builder along with the key; a builder that yields nothing
// means no timeline could be made.
std::expected<mx::Room, RoomLookupFailure>
lookup_room(const mx::Client& client, const RequestTicket& ticket, domain::AccountId account_id) {
    if (ticket.key.account_id != account_id)
        return std::unexpected(RoomLookupFailure::wrong_account);
    const std::string& room_id = ticket.key.room_id;
    // The empty test must come first, since front() needs a character. An alias such as
    // "#sala:server" fails here as wrong_account.
    if (room_id.empty() || room_id.front() != '!' || room_id.find('\0') != std::string::npos)
        return std::unexpected(RoomLookupFailure::wrong_account);
    const auto rooms = client.rooms();
    if (!rooms)
        return std::unexpected(RoomLookupFailure::not_joined);
    auto room = rooms->room(room_id);
    if (!room || room->membership() != mx::Membership::joined)
        return std::unexpected(RoomLookupFailure::not_joined);
    return std::move(*room);
}

asio::awaitable<OrCode<std::shared_ptr<mx::Timeline>>>
open_timeline(TimelineCache& cache, const mx::Room& room, std::optional<std::string> thread_root) {
    // Holds its own copies of the room and thread root, so building doesn't lean on this
    // coroutine's parameters.
    auto build = [room,
                  thread_root]() -> asio::awaitable<std::optional<std::shared_ptr<mx::Timeline>>> {
        auto timeline = thread_root ? room.thread_timeline(*thread_root) : room.live_timeline();
        if (!timeline)
            co_return std::nullopt;
        co_return timeline;
    };
    auto opening = cache.open(TimelineKey{room.room_id(), thread_root}, std::move(build));
    co_return co_await std::move(opening);
}

asio::awaitable<OrCode<std::shared_ptr<mx::Timeline>>>
open_thread_timeline(TimelineCache& cache, const mx::Room& room, std::string_view thread_root) {
    // The view is copied only once this lazy coroutine runs, so its text must live until then.
    auto opening = open_timeline(cache, room, std::string(thread_root));
    co_return co_await std::move(opening);
}

} // namespace pomeli::engine
