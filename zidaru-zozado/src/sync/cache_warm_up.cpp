// The cache warm-up task: which rooms, in which order, and warming each.
#include "zidaru-zozado/src/sync/cache_warm_up.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"
#include "zidaru-zozado/src/worker/deadline.hpp"
#include "zidaru-zozado/src/worker/task.hpp"

#include <algorithm>
#include <utility>

namespace pomeli::engine {

namespace asio = boost::asio;

std::vector<std::string> pick_warm_rooms(std::vector<WarmCandidate> candidates, std::size_t limit) {
    std::ranges::stable_sort(candidates, std::ranges::greater{}, &WarmCandidate::recency);
    std::vector<bool> taken(candidates.size(), false);
    std::vector<std::string> picked;
    for (std::size_t i = 0; i < candidates.size() && picked.size() < limit; ++i) {
        if (!candidates[i].unread)
            continue;
        taken[i] = true;
        picked.push_back(candidates[i].room_id);
    }
    for (std::size_t i = 0; i < std::min(limit, candidates.size()); ++i)
        if (!taken[i])
            picked.push_back(candidates[i].room_id);
    return picked;
}

bool clears_event_cache(std::optional<std::uint64_t> store_size) {
    return store_size && *store_size > warm_up::store_size_limit;
}

bool needs_warming(std::optional<std::size_t> stored_events) {
    return !stored_events || *stored_events < warm_up::warm_events;
}

std::vector<WarmCandidate> warm_candidates(const mx::Client& client) {
    std::vector<WarmCandidate> candidates;
    const auto rooms = client.rooms();
    if (!rooms)
        return candidates;
    for (const auto& room : rooms->rooms()) {
        if (room.membership() != mx::Membership::joined)
            continue;
        const mx::RoomInfo info = room.info();
        const std::int64_t stamp = info.bump_stamp.value_or(0);
        candidates.push_back(
            {info.room_id, stamp > 0 ? static_cast<std::uint64_t>(stamp) : 0,
             info.notification_count != 0 || info.highlight_count != 0 || info.marked_unread});
    }
    return candidates;
}

asio::awaitable<void> warm_room_caches(std::shared_ptr<mx::Client> client, WorkerFlag stop) {
    const auto cache = client->event_cache();
    if (!cache)
        co_return;
    // No lock is taken around the size and count reads: an account's stores belong to one
    // process at a time (the profile's lock), and each read is one synchronous query on this
    // thread. A cache grown past its bound is dropped whole: cheaper than weighing room by room,
    // and the rooms picked next fill it again with what matters now.
    if (const auto size = cache->store_size();
        clears_event_cache(size ? std::optional(*size) : std::nullopt))
        (void)cache->clear();
    const std::vector<std::string> picked =
        pick_warm_rooms(warm_candidates(*client), warm_up::pick_limit);
    for (const auto& room_id : picked) {
        if (stop.is_set())
            co_return;
        const auto rooms = client->rooms();
        if (!rooms || !rooms->room(room_id))
            continue;
        if (const auto stored = cache->stored_event_count(room_id);
            !needs_warming(stored ? std::optional(*stored) : std::nullopt))
            continue;
        auto warming = with_deadline(deadline_after(warm_up::room_deadline),
                                     cache->paginate_backwards(room_id, warm_up::warm_events));
        (void)co_await std::move(warming);
    }
}

void spawn_cache_warm_up(asio::any_io_executor executor, std::shared_ptr<mx::Client> client,
                         WorkerFlag stop) {
    // Nobody joins it: it ends by itself, or with the runtime.
    (void)spawn_task(std::move(executor), warm_room_caches(std::move(client), std::move(stop)));
}

} // namespace pomeli::engine
