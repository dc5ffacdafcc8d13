// Runs a test's io_context: one coroutine to its end, or until a condition holds, each with a
// generous bound so that a broken test fails instead of hanging.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace pomeli::testing {

template <typename T>
T run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e)
            result.emplace(std::move(value));
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + bound;
    io.restart();
    while (!done && std::chrono::steady_clock::now() < deadline)
        io.run_one_for(std::chrono::milliseconds(100));
    if (failure)
        std::rethrow_exception(failure);
    if (!done)
        throw std::runtime_error("coroutine did not finish within its bound");
    return std::move(*result);
}

// Runs `io` a little at a time until `done()` holds or `deadline` passes, for a test that
// watches work in flight; says whether `done()` came to hold.
template <typename Done>
bool run_until(boost::asio::io_context& io, Done done,
               std::chrono::steady_clock::time_point deadline) {
    // `done()` is asked once per turn and never again once it held: a condition that takes what
    // it waits for (the next message of a channel) would otherwise take the one after it too.
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        io.run_one_for(std::chrono::milliseconds(10));
    }
}

} // namespace pomeli::testing
