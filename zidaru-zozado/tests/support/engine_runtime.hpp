// A worker's runtime for tests that call engine coroutines directly: an io_context run by the
// test's thread and a blocking pool, with helpers that run a coroutine to its end or pump the
// context while the test plays the UI's side of some channels.
#pragma once

#include "zidaru-zozado/src/worker/worker_runtime.hpp"

#include "testing/run_awaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

namespace pomeli::engine::test {

class EngineRuntime {
  public:
    EngineRuntime() = default;
    EngineRuntime(const EngineRuntime&) = delete;
    EngineRuntime& operator=(const EngineRuntime&) = delete;
    ~EngineRuntime() {
        pool_.stop();
        pool_.join();
    }

    WorkerRuntime& runtime() { return runtime_; }
    asio::io_context& io() { return io_; }

    template <class T>
    T run(asio::awaitable<T> task, std::chrono::seconds bound = std::chrono::seconds(60)) {
        return testing::run_awaitable(io_, std::move(task), bound);
    }

    // Starts `task` on the context without running it; its result lands in the returned slot.
    template <class T> std::shared_ptr<std::optional<T>> start(asio::awaitable<T> task) {
        auto result = std::make_shared<std::optional<T>>();
        auto keep = [](asio::awaitable<T> inner,
                       std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
            out->emplace(co_await std::move(inner));
        };
        asio::co_spawn(io_, keep(std::move(task), result), [](std::exception_ptr error) {
            if (error)
                std::rethrow_exception(error);
        });
        return result;
    }

    // Runs the context until `done()` holds; false after `bound`.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::seconds bound = std::chrono::seconds(60)) {
        io_.restart();
        return testing::run_until(io_, done, std::chrono::steady_clock::now() + bound);
    }

  private:
    asio::io_context io_{1};
    asio::thread_pool pool_{worker_blocking_threads};
    WorkerRuntime runtime_{io_, pool_};
};

} // namespace pomeli::engine::test
