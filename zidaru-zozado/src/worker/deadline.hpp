// Bounding one wait by a deadline on the monotonic clock: the wait's result when it comes
// first, nothing when the deadline does (the wait is then cancelled and dropped).
#pragma once

#include "zidaru-zozado/src/worker/until_stopped.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace pomeli::engine {

// Now plus `span`; a sum that would overflow becomes the far future.
inline std::chrono::steady_clock::time_point
deadline_after(std::chrono::steady_clock::duration span) {
    const auto now = std::chrono::steady_clock::now();
    if (span > std::chrono::steady_clock::time_point::max() - now)
        return std::chrono::steady_clock::time_point::max();
    return now + span;
}

// Runs `wait` until it ends or `deadline` passes, whichever comes first. An exception from the
// wait is passed on.
template <class T>
asio::awaitable<std::optional<detail::Produced<T>>>
with_deadline(std::chrono::steady_clock::time_point deadline, asio::awaitable<T> wait) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    // Built outside the co_await: GCC 12 may destroy temporaries of a co_await expression a
    // second time.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, detail::produce(std::move(wait)), asio::deferred),
        timer.async_wait(asio::deferred));
    auto [order, wait_error, produced, timer_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    // When the deadline came first the wait was cancelled, and what it made of that (a request
    // that reports itself cancelled) is no answer.
    if (order[0] == 1)
        co_return std::nullopt;
    if (produced)
        co_return std::move(*produced);
    std::rethrow_exception(wait_error);
}

template <class T>
asio::awaitable<std::optional<detail::Produced<T>>>
with_timeout(std::chrono::steady_clock::duration span, asio::awaitable<T> wait) {
    auto bounded = with_deadline(deadline_after(span), std::move(wait));
    co_return co_await std::move(bounded);
}

} // namespace pomeli::engine
