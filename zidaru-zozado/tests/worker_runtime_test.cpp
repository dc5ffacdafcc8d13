// The worker runtime's blocking pool: a job runs off the runtime's thread and its caller
// resumes back on it with the result.
#include "zidaru-zozado/src/worker/worker_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace pomeli::engine {
namespace {

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheRuntimeThread) {
    asio::io_context io{1};
    asio::thread_pool pool{worker_blocking_threads};
    WorkerRuntime runtime{io, pool};
    auto guard = asio::make_work_guard(io);

    std::thread::id job_thread, resumed_thread;
    int value = 0;
    bool failure_passed_on = false;
    auto body = [&]() -> asio::awaitable<void> {
        value = co_await run_blocking(runtime, [&] {
            job_thread = std::this_thread::get_id();
            return 42;
        });
        resumed_thread = std::this_thread::get_id();
        try {
            co_await run_blocking(runtime, [] { throw std::runtime_error("decode failed"); });
        } catch (const std::runtime_error&) {
            failure_passed_on = true;
        }
    };
    asio::co_spawn(io, body(), [&](std::exception_ptr) { io.stop(); });
    io.run();
    pool.join();

    EXPECT_EQ(value, 42);
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_EQ(resumed_thread, std::this_thread::get_id());
    EXPECT_TRUE(failure_passed_on);
}

} // namespace
} // namespace pomeli::engine
