// The cache warm-up: once a run of the sync supervisor first finds the sync ready, a background
// task prepares the event cache of the rooms the user is most likely to open next. Nobody waits
// for it; it ends by itself or with the worker's stop.
#pragma once

#include "zidaru-zozado/src/worker/worker_flag.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

namespace warm_up {
// Above this the whole event cache is cleared first; a store of exactly this size is kept.
inline constexpr std::uint64_t store_size_limit = 268'435'456;
inline constexpr std::size_t pick_limit = 10;
// A room holding this many stored events is warm already; a cold one is paged back by as many.
inline constexpr std::size_t warm_events = 25;
inline constexpr std::chrono::seconds room_deadline{15};
} // namespace warm_up

// One joined room as the warm-up weighs it.
struct WarmCandidate {
    std::string room_id;
    std::uint64_t recency = 0; // higher is more recent; 0 without a stamp
    bool unread = false;

    friend bool operator==(const WarmCandidate&, const WarmCandidate&) = default;
};

// The rooms to warm, in order: up to `limit` unread rooms, most recent first, then those of the
// `limit` most recent rooms not taken yet.
std::vector<std::string> pick_warm_rooms(std::vector<WarmCandidate> candidates, std::size_t limit);

// Whether the whole event cache goes before any room is warmed: only a store known to be larger
// than the limit.
bool clears_event_cache(std::optional<std::uint64_t> store_size);

// Whether a picked room is paged back: unless it is known to hold `warm_events` stored events or
// more. An unknown count warms it: that is the safe side.
bool needs_warming(std::optional<std::size_t> stored_events);

// One candidate per joined room, in the order the client lists them.
std::vector<WarmCandidate> warm_candidates(const mx::Client& client);

// The task body: every failure is silent, and the stop flag is read before each room.
boost::asio::awaitable<void> warm_room_caches(std::shared_ptr<mx::Client> client, WorkerFlag stop);

// Starts the warm-up task on `executor` and returns at once.
void spawn_cache_warm_up(boost::asio::any_io_executor executor, std::shared_ptr<mx::Client> client,
                         WorkerFlag stop);

} // namespace pomeli::engine
