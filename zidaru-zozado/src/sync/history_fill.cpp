// Filling a history page from a room's or a thread's shared timeline.
#include "zidaru-zozado/src/sync/history_fill.hpp"

#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include <expected>
#include <variant>

namespace pomeli::engine {

namespace asio = boost::asio;

asio::awaitable<std::expected<bool, std::monostate>> paginate_back(mx::Timeline& timeline,
                                                                   std::size_t events) {
    auto paging = timeline.paginate_backwards(events);
    auto outcome = co_await std::move(paging);
    if (!outcome)
        co_return std::unexpected(std::monostate{});
    co_return outcome->start_reached;
}

asio::awaitable<FilledRows> fill_history_rows(const mx::Room& room,
                                              std::shared_ptr<mx::Timeline> timeline,
                                              std::size_t wanted, std::string own_user_id,
                                              bool newest_only) {
    // The pagination's word on the start counts as much as the timeline's: a timeline that
    // reports it only through its answers must not be paged again and again.
    bool start_seen = false;
    auto rebuild = [&] {
        if (newest_only) {
            NewestRows newest = build_newest_timeline_rows(room, *timeline, own_user_id, wanted);
            newest.rows.reached_start =
                newest.rows.reached_start || (start_seen && !newest.older_left_out);
            return std::move(newest.rows);
        }
        EventRows rows = build_timeline_rows(room, *timeline, own_user_id);
        rows.reached_start = rows.reached_start || start_seen;
        return rows;
    };
    auto paginate =
        [&](std::size_t events) -> asio::awaitable<std::expected<bool, std::monostate>> {
        auto paging = paginate_back(*timeline, events);
        auto paged = co_await std::move(paging);
        if (paged && *paged)
            start_seen = true;
        co_return paged;
    };
    auto filling = fill_rows(rebuild, paginate, wanted);
    co_return co_await std::move(filling);
}

} // namespace pomeli::engine
