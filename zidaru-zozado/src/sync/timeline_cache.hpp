// The session's timelines: at most one per room and one per thread of a room, built the first
// time a task asks for it and shared by every task after that, so a timeline paged back once
// keeps its events for all of them. Engine-side only (it pulls in Asio).
#pragma once

#include "zidaru-zozado/src/channel/commands.hpp"
#include "zidaru-zozado/src/worker/async_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace pomeli::mx {
class Timeline;
}

namespace pomeli::engine {

// A room's own timeline has no thread root.
struct TimelineKey {
    std::string room_id;
    std::optional<std::string> thread_root;
    friend auto operator<=>(const TimelineKey&, const TimelineKey&) = default;
};

// The map behind one lock. The lock is held from the look-up to the insertion, across the build:
// two tasks asking for one key never build twice, and while a build waits every other open of
// the session waits with it.
template <class Timeline> class BasicTimelineCache {
  public:
    using Shared = std::shared_ptr<Timeline>;

    // The timeline kept under `key`, or the one `build()` makes (then kept). `build` is
    // awaited only on a miss and yields the new timeline or nothing when it cannot be built;
    // a failed build leaves no entry, so the next open tries again.
    template <class Build>
    requires std::same_as<std::invoke_result_t<Build>,
                          boost::asio::awaitable<std::optional<Shared>>>
        boost::asio::awaitable<OrCode<Shared>> open(TimelineKey key, Build build) {
        // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice.
        auto locking = lock_.lock();
        auto guard = co_await std::move(locking);
        if (auto found = timelines_.find(key); found != timelines_.end())
            co_return found->second;
        auto building = build();
        std::optional<Shared> built = co_await std::move(building);
        if (!built || !*built)
            co_return std::unexpected(OperationFailure::not_found);
        timelines_.emplace(std::move(key), *built);
        co_return std::move(*built);
    }

    std::size_t size() const { return timelines_.size(); }
    const AsyncMutex& lock() const { return lock_; }

  private:
    AsyncMutex lock_;
    std::map<TimelineKey, Shared> timelines_;
};

// The session's cache of the client's timelines, made empty when the session has started and
// shared by the tasks that read or send in rooms.
using TimelineCache = BasicTimelineCache<mx::Timeline>;

} // namespace pomeli::engine
