// Opening a room's timeline for an engine task: the room a request names looked up among the
// client's joined rooms, and its timeline taken from the session's cache (built there once).
// Engine-side only (it pulls in Asio).
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/sync/timeline_cache.hpp"
#include "zidaru-zozado/src/worker/request_slot.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli::mx {
class Client;
class Room;
} // namespace pomeli::mx

namespace pomeli::engine {

// Why a room could not be looked up; the codes a live history update carries.
enum class RoomLookupFailure : std::uint8_t {
    wrong_account = 1, // or a room ID that is empty, lacks its "!" or holds a zero byte
    not_joined = 2,    // unknown to the client, or not joined
};

// The joined room the ticket names. No request is made: an unknown room fails at once.
std::expected<mx::Room, RoomLookupFailure>
lookup_room(const mx::Client& client, const RequestTicket& ticket, domain::AccountId account_id);

// The room's live timeline, or the timeline of one of its threads, from the cache; not_found
// (2) when it cannot be built.
boost::asio::awaitable<OrCode<std::shared_ptr<mx::Timeline>>>
open_timeline(TimelineCache& cache, const mx::Room& room,
              std::optional<std::string> thread_root = std::nullopt);

boost::asio::awaitable<OrCode<std::shared_ptr<mx::Timeline>>>
open_thread_timeline(TimelineCache& cache, const mx::Room& room, std::string_view thread_root);

} // namespace pomeli::engine
