// Stop-aware waits: a set stop flag ends any wait at once and an idle one costs nothing, a wait
// started after the stop never runs, and a finished wait's result is never lost.
#include "zidaru-zozado/src/worker/until_stopped.hpp"

#include "zidaru-zozado/tests/support/run_coroutine.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using test::run_coroutine;

// A wait that only ends when it is cancelled; records that it started and how it ended.
struct Probe {
    // Set by the first statement of the coroutine, so it tells whether the wait was ever begun and
    // not merely created.
    bool started = false;
    bool cancelled = false;
};

// Keeps a reference to the probe, which must outlive the coroutine.
asio::awaitable<int> endless_wait(Probe& probe) {
    probe.started = true;
    // A timer set to the latest possible time, so cancellation is the only practical way out.
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    try {
        co_await timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        // A cancelled timer wait throws with use_awaitable. The error is noted and thrown on, so
        // the code around this wait still sees it end as cancelled.
        probe.cancelled = true;
        throw;
    }
    co_return 0;
}

asio::awaitable<int> value_after(std::chrono::milliseconds delay, int value) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
}

TEST(UntilStopped, AWaitStartedAfterTheStopNeverRuns) {
    WorkerFlag stop;
    stop.set();
    Probe probe;
    // Calling endless_wait() only creates the coroutine; its body begins when it is awaited. A
    // clear `started` therefore proves it was never awaited.
    auto result = run_coroutine(until_stopped(stop, endless_wait(probe)));
    EXPECT_EQ(result, std::unexpected(Stopped{}));
    EXPECT_FALSE(probe.started);
}

TEST(UntilStopped, AFinishedWaitGivesItsResult) {
    WorkerFlag stop;
    EXPECT_EQ(run_coroutine(until_stopped(stop, value_after(1ms, 7))), 7);
    // A wait longer than several check periods is not disturbed by the checks.
    EXPECT_EQ(run_coroutine(until_stopped(stop, value_after(80ms, 8))), 8);

    // A wait without a result still reports that it finished, as a value and not as Stopped.
    auto nothing = []() -> asio::awaitable<void> { co_return; };
    EXPECT_TRUE(run_coroutine(until_stopped(stop, nothing())).has_value());
}

TEST(UntilStopped, AStopFromAnotherThreadEndsAWaitThatWouldNeverEnd) {
    WorkerFlag stop;
    Probe probe;
    // The flag is captured by copy, yet setting it ends the wait below: copies share one state.
    // The delay lets the wait begin first, which the check of `started` relies on.
    std::jthread stopper([stop] {
        std::this_thread::sleep_for(30ms);
        stop.set();
    });
    auto result = run_coroutine(until_stopped(stop, endless_wait(probe)));
    EXPECT_EQ(result, std::unexpected(Stopped{}));
    EXPECT_TRUE(probe.started);
    EXPECT_TRUE(probe.cancelled) << "the wrapped wait is dropped, not left running";
}

// An idle worker's waits must cost nothing: the stop wakes them, they do not look for it.
TEST(UntilStopped, AWaitRunsNothingUntilTheStopWakesIt) {
    WorkerFlag stop;
    Probe probe;
    // Driven by hand instead of through run_coroutine(), so that the handlers that run can be
    // counted.
    asio::io_context io{1};
    std::optional<StopAware<int>> result;
    asio::co_spawn(io, until_stopped(stop, endless_wait(probe)),
                   [&](std::exception_ptr, StopAware<int> value) { result = value; });
    // Runs what is ready, which takes the wait up to the point where it is suspended.
    io.poll();
    ASSERT_TRUE(probe.started);
    // run_for() returns the number of handlers it ran. A periodic look at the flag would show up
    // here as more than zero.
    EXPECT_EQ(io.run_for(150ms), 0u) << "nothing ran while the flag stayed clear";
    stop.set();
    // Blocks until a handler is ready, so the loop ends only if the stop really wakes the wait.
    while (!result)
        io.run_one();
    EXPECT_EQ(*result, std::unexpected(Stopped{}));
    EXPECT_TRUE(probe.cancelled);
}

TEST(UntilStopped, AFailureOfTheWrappedWaitIsPassedOn) {
    WorkerFlag stop;
    auto failing = []() -> asio::awaitable<int> {
        throw std::runtime_error("broken");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself, before until_stopped() had anything to wrap.
        co_return 0;
    };
    EXPECT_THROW(run_coroutine(until_stopped(stop, failing())), std::runtime_error);
}

TEST(UntilStopped, CancellingTheCallerIsNotMistakenForAStop) {
    WorkerFlag stop;
    Probe probe;
    auto outer = [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // Must live until the spawned wait has ended, since that wait is bound to its slot.
        asio::cancellation_signal signal;
        bool aborted = false;
        asio::co_spawn(executor, until_stopped(stop, endless_wait(probe)),
                       asio::bind_cancellation_slot(
                           signal.slot(), [&](std::exception_ptr error, StopAware<int>) {
                               // Throwing the error again is how its code can be read. A stop
                               // would come as a result with no error and leave `aborted` false.
                               try {
                                   if (error)
                                       std::rethrow_exception(error);
                               } catch (const boost::system::system_error& e) {
                                   aborted = e.code() == asio::error::operation_aborted;
                               }
                           }));
        // Gives the spawned wait time to start before it is cancelled.
        asio::steady_timer timer(executor, 5ms);
        co_await timer.async_wait(asio::use_awaitable);
        // Terminal is the kind of cancellation that a coroutine started by co_spawn accepts by
        // default.
        signal.emit(asio::cancellation_type::terminal);
        // Lets the completion handler run before its outcome is checked.
        timer.expires_after(50ms);
        co_await timer.async_wait(asio::use_awaitable);
        EXPECT_TRUE(aborted);
    };
    run_coroutine(outer());
    EXPECT_TRUE(probe.cancelled);
}

} // namespace
} // namespace pomeli::engine
