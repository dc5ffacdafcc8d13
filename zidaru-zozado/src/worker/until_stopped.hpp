// Stop-aware waits: any wait of a worker gives up once the worker's stop flag is set, even a
// wait that would never end on its own (a full channel, an idle receive, a hung request). The
// flag is read when the wait starts, and setting it wakes the wait at once; nothing runs
// while it stays clear.
#pragma once

#include "zidaru-zozado/src/worker/worker_flag.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace pomeli::engine {

namespace asio = boost::asio;

// The result of a wait that gave up because the worker is stopping.
struct Stopped {
    friend bool operator==(Stopped, Stopped) = default;
};

template <class T> using StopAware = std::expected<T, Stopped>;

namespace detail {

// Ends when the stop flag is set.
asio::awaitable<void> watch_stop(WorkerFlag stop);

template <class T> using Produced = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Gives every wrapped wait one shape: an optional value, which co_spawn can default-construct.
template <class T> asio::awaitable<std::optional<Produced<T>>> produce(asio::awaitable<T> wait) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(wait);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(wait);
    }
}

} // namespace detail

// Runs `wait` until it finishes or the stop flag is seen set. With the flag already set the
// wait is never started (a send wrapped this way delivers nothing). When the stop wins, the
// wait is cancelled and dropped; a result it nevertheless produced in that same moment (a
// message already taken from a channel) is returned rather than lost.
template <class T>
asio::awaitable<StopAware<T>> until_stopped(WorkerFlag stop, asio::awaitable<T> wait) {
    if (stop.is_set())
        co_return std::unexpected(Stopped{});
    auto executor = co_await asio::this_coro::executor;
    // Built outside the co_await: GCC 12 may destroy temporaries of a co_await expression
    // (the arguments of the coroutines it starts) a second time.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, detail::produce(std::move(wait)), asio::deferred),
        asio::co_spawn(executor, detail::watch_stop(std::move(stop)), asio::deferred));
    auto [order, wait_error, produced, watch_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)watch_error;
    if (produced) {
        if constexpr (std::is_void_v<T>)
            co_return StopAware<T>{};
        else
            co_return std::move(*produced);
    }
    // When the caller itself was cancelled both sides ended aborted: that is the caller's
    // cancellation, not a stop.
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    if (cancel_state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (order[0] == 1)
        co_return std::unexpected(Stopped{});
    std::rethrow_exception(wait_error);
}

} // namespace pomeli::engine
