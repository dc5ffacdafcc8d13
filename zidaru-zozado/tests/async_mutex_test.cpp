// The worker's coroutine mutex: one holder at a time, waiters served in the order they came,
// and a waiter cancelled in the queue giving its place up without taking the lock.
#include "zidaru-zozado/src/worker/async_mutex.hpp"

#include "zidaru-zozado/src/worker/task.hpp"
#include "zidaru-zozado/tests/support/engine_runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;

// Waits on a timer of the caller's own executor. The coroutine is suspended rather than the thread
// blocked, so other tasks can queue for the mutex meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds span) {
    asio::steady_timer timer(co_await asio::this_coro::executor, span);
    co_await timer.async_wait(asio::use_awaitable);
}

// Takes the lock, notes its name, holds the lock a moment.
asio::awaitable<bool> hold(AsyncMutex& mutex, std::vector<std::string>& order, std::string name) {
    auto locking = mutex.lock();
    auto guard = co_await std::move(locking);
    // The name is noted with the guard already held, so the list records the order in which the
    // lock was granted, not the order in which the tasks started. A waiter cancelled at the wait
    // above does not get here.
    order.push_back(name);
    auto pausing = pause(5ms);
    co_await std::move(pausing);
    co_return guard.owns_lock();
}

TEST(AsyncMutex, WaitersTakeTheLockOneByOneInArrivalOrder) {
    test::EngineRuntime engine;
    AsyncMutex mutex;
    std::vector<std::string> order;
    auto executor = engine.io().get_executor();
    std::vector<JoinHandle<bool>> tasks;
    for (const char* name : {"a", "b", "c", "d"})
        tasks.push_back(spawn_task(executor, hold(mutex, order, name)));
    // The tasks refer to the test's own mutex and list, so they have to be over before either is
    // checked.
    ASSERT_TRUE(engine.pump_until([&] {
        for (const auto& task : tasks)
            if (!task.finished())
                return false;
        return true;
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_FALSE(mutex.locked());
    EXPECT_EQ(mutex.waiting(), 0u);
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueueAndTheOthersGoOn) {
    test::EngineRuntime engine;
    AsyncMutex mutex;
    std::vector<std::string> order;
    auto executor = engine.io().get_executor();
    // The test takes the lock itself, so both tasks below must queue until it lets go.
    auto holder = engine.run(mutex.lock());
    ASSERT_TRUE(holder.owns_lock());
    auto cancelled = spawn_task(executor, hold(mutex, order, "cancelled"));
    auto later = spawn_task(executor, hold(mutex, order, "later"));
    // Both have to be in the queue before the cancel; a task cancelled before it began waiting
    // would not show a place being given up.
    ASSERT_TRUE(engine.pump_until([&] { return mutex.waiting() == 2; }));
    cancelled.cancel();
    ASSERT_TRUE(engine.pump_until([&] { return cancelled.finished(); }));
    EXPECT_EQ(mutex.waiting(), 1u);
    EXPECT_TRUE(mutex.locked()) << "still the first holder's";
    // From here the lock can pass on. Had the cancelled waiter kept its place, its name would be
    // in the list or the later task would not finish.
    holder.release();
    ASSERT_TRUE(engine.pump_until([&] { return later.finished(); }));
    EXPECT_EQ(order, std::vector<std::string>{"later"});
    EXPECT_FALSE(mutex.locked());
}

} // namespace
} // namespace pomeli::engine
