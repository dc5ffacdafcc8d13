// Blocking work run side by side on a pool: every job runs, on the pool's threads at once, the
// caller resumes on its own thread after the last one, a job's failure reaches the caller, and a
// caller that gives up is not resumed by jobs that end later.
#include "matrix-client/src/core/blocking.hpp"

#include "testing/run_awaitable.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Lets jobs wait until `count` of them are running at once (or a bound passes).
struct Meeting {
    explicit Meeting(int count) : left(count) {}
    // Counts one arrival and blocks until the count is used up or ten seconds pass. With a count
    // of 4 the first three arrivals leave 3, 2 and 1 and sleep, and the fourth leaves 0 and wakes
    // them. The result is the predicate's last value, so false means the others never came.
    bool arrive_and_wait() {
        std::unique_lock lock(mutex);
        if (--left == 0)
            all.notify_all();
        return all.wait_for(lock, 10s, [&] { return left <= 0; });
    }
    std::mutex mutex;
    std::condition_variable all;
    int left;
};

TEST(RunBlockingAll, JobsRunSideBySideAndTheCallerResumesOnItsOwnThreadAfterTheLast) {
    asio::io_context io;
    asio::thread_pool pool{4};
    // The jobs capture these pointers by value, so the shared state lives as long as the last job
    // that uses it.
    auto meeting = std::make_shared<Meeting>(4);
    auto met = std::make_shared<std::atomic<int>>(0);
    auto on_pool = std::make_shared<std::atomic<int>>(0);
    const auto io_thread = std::this_thread::get_id();
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < 4; ++i)
        jobs.emplace_back([=] {
            if (std::this_thread::get_id() != io_thread)
                ++*on_pool;
            // Run one after another, the first three jobs would each time out and only the fourth
            // would find the count at 0, so `met` would end at 1 instead of 4.
            if (meeting->arrive_and_wait())
                ++*met;
        });
    auto run = [&]() -> asio::awaitable<std::thread::id> {
        co_await run_blocking_all(pool.get_executor(), std::move(jobs));
        co_return std::this_thread::get_id();
    };
    EXPECT_EQ(testing::run_awaitable(io, run()), io_thread);
    EXPECT_EQ(*on_pool, 4);
    EXPECT_EQ(*met, 4) << "the jobs did not run at the same time";
    pool.join();
}

TEST(RunBlockingAll, AJobsFailureReachesTheCallerOnceAllHaveEnded) {
    asio::io_context io;
    asio::thread_pool pool{2};
    auto ended = std::make_shared<std::atomic<int>>(0);
    std::vector<std::function<void()>> jobs;
    // The failing job comes first and ends at once, while the others still sleep or wait for a
    // thread. Reading 3 in the handler shows that the exception was held back until they had all
    // ended.
    jobs.emplace_back([] { throw std::runtime_error("job failed"); });
    for (int i = 0; i < 3; ++i)
        jobs.emplace_back([=] {
            std::this_thread::sleep_for(20ms);
            ++*ended;
        });
    auto run = [&]() -> asio::awaitable<int> {
        try {
            co_await run_blocking_all(pool.get_executor(), std::move(jobs));
        } catch (const std::runtime_error&) {
            co_return ended->load();
        }
        // Reached only when nothing was thrown; -1 can't be mistaken for a count of ended jobs.
        co_return -1;
    };
    EXPECT_EQ(testing::run_awaitable(io, run()), 3);
    pool.join();
}

TEST(RunBlockingAll, ACallerThatGaveUpIsNotResumedByJobsEndingLater) {
    asio::io_context io;
    asio::thread_pool pool{2};
    auto release = std::make_shared<Meeting>(2); // the job and the test
    std::vector<std::function<void()>> jobs;
    // The job stays blocked until the test arrives too, so it is still running when the caller is
    // cancelled.
    jobs.emplace_back([=] { release->arrive_and_wait(); });
    asio::cancellation_signal cancel;
    int resumed = 0;
    bool aborted = false;
    auto run = [&]() -> asio::awaitable<void> {
        try {
            co_await run_blocking_all(pool.get_executor(), std::move(jobs));
        } catch (const boost::system::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
        }
        ++resumed;
    };
    asio::co_spawn(io, run(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // Runs the coroutine up to its wait on the job, so the cancellation that follows interrupts
    // that wait.
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(testing::run_until(
        io, [&] { return resumed == 1; }, std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(aborted);
    // This second arrival lets the job end. Joining the pool then makes sure that whatever the job
    // posts to `io` on its way out is queued before the last poll.
    release->arrive_and_wait();
    pool.join();
    // A stopped io_context runs no handlers until it is restarted; without this the poll could
    // miss a late resumption and the test would pass for nothing.
    io.restart();
    io.poll();
    EXPECT_EQ(resumed, 1);
}

} // namespace
} // namespace pomeli::mx
