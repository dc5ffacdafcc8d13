// Filling a history page: paging a timeline back until it yields the wanted number of rows or
// its start, then the rows of what it holds. Engine-side only (it pulls in Asio).
#pragma once

#include "zidaru-zozado/src/sync/timeline_rows.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

namespace pomeli::mx {
class Room;
class Timeline;
} // namespace pomeli::mx

namespace pomeli::engine {

enum class FillOutcome : std::uint8_t {
    pagination_failed = 3,
    done = 255,
};

struct FilledRows {
    EventRows rows;
    FillOutcome outcome = FillOutcome::done;
};

namespace fill_limits {
inline constexpr int attempts = 10;
inline constexpr std::size_t events_per_page = 25;
inline constexpr std::chrono::milliseconds poll{20};
// New events reach the timeline a little after the pagination that fetched them answers; at
// the start there is little left to come, so the wait for them is shorter.
inline constexpr std::chrono::milliseconds settle_at_start{400};
inline constexpr std::chrono::seconds settle{3};
} // namespace fill_limits

// The fill over any timeline: `rebuild()` gives the rows of a fresh snapshot; `paginate(n)`
// pages back by n events and yields whether the start was reached, or a failure.
template <class Rebuild, class Paginate>
boost::asio::awaitable<FilledRows> fill_rows(Rebuild rebuild, Paginate paginate,
                                             std::size_t wanted) {
    namespace asio = boost::asio;
    FilledRows filled{rebuild(), FillOutcome::done};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < fill_limits::attempts; ++attempt) {
        if (filled.rows.rows.size() >= wanted || filled.rows.reached_start)
            break;
        const std::size_t before = filled.rows.rows.size();
        auto paging = paginate(fill_limits::events_per_page);
        const auto paged = co_await std::move(paging);
        if (!paged) {
            filled.rows = rebuild();
            filled.outcome = FillOutcome::pagination_failed;
            co_return filled;
        }
        const auto settle_until =
            std::chrono::steady_clock::now() +
            (*paged ? std::chrono::steady_clock::duration(fill_limits::settle_at_start)
                    : std::chrono::steady_clock::duration(fill_limits::settle));
        for (;;) {
            filled.rows = rebuild();
            if (filled.rows.rows.size() != before ||
                std::chrono::steady_clock::now() >= settle_until)
                break;
            timer.expires_after(fill_limits::poll);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    co_return filled;
}

// Pages the timeline back by `events`: whether its start was reached, or a failure.
boost::asio::awaitable<std::expected<bool, std::monostate>> paginate_back(mx::Timeline& timeline,
                                                                          std::size_t events);

// The rows of the room's (or thread's) open timeline, paged back until there are `wanted` of
// them or the timeline's start; a failed pagination ends the fill with the rows there are.
// With `newest_only`, only the newest `wanted` rows are made.
boost::asio::awaitable<FilledRows> fill_history_rows(const mx::Room& room,
                                                     std::shared_ptr<mx::Timeline> timeline,
                                                     std::size_t wanted, std::string own_user_id,
                                                     bool newest_only = false);

} // namespace pomeli::engine
