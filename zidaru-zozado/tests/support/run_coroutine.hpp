// Runs one coroutine to its end on a fresh io_context in the calling thread, the way a worker
// runs its root task; its result (or exception) is the caller's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace pomeli::engine::test {

namespace asio = boost::asio;

template <class T> T run_coroutine(asio::awaitable<T> coroutine) {
    asio::io_context io{1};
    auto guard = asio::make_work_guard(io);
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(io, std::move(coroutine), [&](std::exception_ptr e) {
            error = e;
            done = true;
            io.stop();
        });
        io.run();
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        asio::co_spawn(io, wrapped(std::move(coroutine)),
                       [&](std::exception_ptr e, std::optional<T> value) {
                           error = e;
                           result = std::move(value);
                           done = true;
                           io.stop();
                       });
        io.run();
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}

} // namespace pomeli::engine::test
