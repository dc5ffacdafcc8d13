// The worker runtime's blocking pool: a job runs off the runtime's thread and its caller
// resumes back on it with the result; a caller that gives up (cancelled, stopped, cut off by
// the grace of the ordered stop) resumes at once while the job runs on, and the pool thread
// survives the job's late end.
#include "zidaru-zozado/src/worker/worker_runtime.hpp"

#include "zidaru-zozado/src/worker/session_stop.hpp"
#include "zidaru-zozado/src/worker/until_stopped.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheRuntimeThread) {
    asio::io_context io{1};
    asio::thread_pool pool{worker_blocking_threads};
    WorkerRuntime runtime{io, pool};
    auto guard = asio::make_work_guard(io);

    std::thread::id job_thread, resumed_thread;
    int value = 0;
    bool failure_passed_on = false;
    bool void_job_ran = false;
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
        co_await run_blocking(runtime, [&] { void_job_ran = true; });
    };
    asio::co_spawn(io, body(), [&](std::exception_ptr) { io.stop(); });
    io.run();
    pool.join();

    EXPECT_EQ(value, 42);
    EXPECT_NE(job_thread, std::this_thread::get_id());
    EXPECT_EQ(resumed_thread, std::this_thread::get_id());
    EXPECT_TRUE(failure_passed_on);
    EXPECT_TRUE(void_job_ran);
}

// A job that the test keeps on the pool until it lets it go. Its result counts its own
// destruction, so a result dropped by a caller that gave up can be seen gone (and ASan sees
// one that leaked).
struct HeldJob {
    std::atomic<bool> started = false;
    std::atomic<bool> ended = false;
    std::atomic<int> results_destroyed = 0;
    std::atomic<std::thread::id> thread;

    void let_go() {
        if (!released.exchange(true))
            release.count_down();
    }

    auto job() {
        return [this] {
            thread = std::this_thread::get_id();
            started = true;
            release.wait();
            auto result = std::shared_ptr<int>(new int(7), [this](int* p) {
                delete p;
                ++results_destroyed;
            });
            ended = true;
            return result;
        };
    }

  private:
    std::latch release{1};
    std::atomic<bool> released = false;
};

// Waits on the runtime thread for a condition another thread or task sets. The bound is
// generous and only there to end a hung test; nothing is asserted about how long it took.
asio::awaitable<bool> eventually(std::function<bool()> condition) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up)
            co_return false;
        timer.expires_after(1ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
}

bool is_aborted(std::exception_ptr error) {
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

enum class GiveUp { cancelled, stopped, grace_expired };

asio::awaitable<bool> held_job_started(HeldJob& held) {
    auto started = eventually([&] { return held.started.load(); });
    co_return co_await std::move(started);
}

// Waits on the held job without looking at the stop flag, like a graced task that only the end
// of the grace cuts off.
asio::awaitable<bool> graced_wait(WorkerRuntime& runtime, HeldJob& held) {
    auto wait = run_blocking(runtime, held.job());
    (void)co_await std::move(wait);
    co_return true;
}

asio::awaitable<SessionExitCode> stop_with_job_held(WorkerRuntime& runtime, HeldJob& held) {
    SessionTasks tasks;
    tasks.outbox.handle = spawn_task(runtime.executor(), graced_wait(runtime, held));
    EXPECT_TRUE(co_await held_job_started(held));
    auto stop = stop_session_tasks(tasks, 50ms);
    const SessionExitCode code = co_await std::move(stop);
    EXPECT_EQ((co_await tasks.outbox.handle.join()).end, TaskEnd::cancelled);
    co_return code;
}

asio::awaitable<bool> stop_aware_wait(WorkerFlag stop, WorkerRuntime& runtime, HeldJob& held) {
    auto wait = until_stopped(std::move(stop), run_blocking(runtime, held.job()));
    auto result = co_await std::move(wait);
    co_return result == std::unexpected(Stopped{});
}

// Starts a caller of the held job, makes it give up the chosen way once the job runs, and
// returns when the caller has resumed: true when it ended the way that way implies.
asio::awaitable<bool> give_up(GiveUp way, WorkerRuntime& runtime, HeldJob& held) {
    auto executor = runtime.executor();
    switch (way) {
    case GiveUp::cancelled: {
        asio::cancellation_signal signal;
        // Shared with the completion, which could come after a failed wait gave up on it.
        auto aborted = std::make_shared<std::optional<bool>>();
        auto wait = run_blocking(runtime, held.job());
        asio::co_spawn(
            executor, std::move(wait),
            asio::bind_cancellation_slot(signal.slot(),
                                         [aborted](std::exception_ptr error, std::shared_ptr<int>) {
                                             *aborted = is_aborted(error);
                                         }));
        EXPECT_TRUE(co_await held_job_started(held));
        signal.emit(asio::cancellation_type::terminal);
        auto resumed = eventually([&] { return aborted->has_value(); });
        co_return co_await std::move(resumed) && **aborted;
    }
    case GiveUp::stopped: {
        WorkerFlag stop;
        auto task = spawn_task(executor, stop_aware_wait(stop, runtime, held));
        EXPECT_TRUE(co_await held_job_started(held));
        stop.set();
        auto resumed = eventually([&] { return task.finished(); });
        if (!co_await std::move(resumed))
            co_return false;
        auto outcome = co_await task.join();
        const bool saw_stop = outcome.end == TaskEnd::returned && outcome.value == true;
        co_return saw_stop;
    }
    case GiveUp::grace_expired: {
        auto task = spawn_task(executor, stop_with_job_held(runtime, held));
        auto resumed = eventually([&] { return task.finished(); });
        if (!co_await std::move(resumed))
            co_return false;
        auto outcome = co_await task.join();
        const bool expired =
            outcome.end == TaskEnd::returned && outcome.value == SessionExitCode::grace_expired;
        co_return expired;
    }
    }
    co_return false;
}

TEST(RunBlocking, ACallerThatGivesUpResumesAtOnceAndThePoolSurvivesTheJob) {
    const std::pair<std::string_view, GiveUp> ways[] = {
        {"cancelled through its slot", GiveUp::cancelled},
        {"stopped through until_stopped", GiveUp::stopped},
        {"cut off by the grace of the ordered stop", GiveUp::grace_expired},
    };
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        asio::io_context io{1};
        // One thread, so the later job can only run where the abandoned one ended.
        asio::thread_pool pool{1};
        WorkerRuntime runtime{io, pool};
        auto guard = asio::make_work_guard(io);
        HeldJob held;

        auto body = [&]() -> asio::awaitable<void> {
            auto caller_gave_up = give_up(way, runtime, held);
            EXPECT_TRUE(co_await std::move(caller_gave_up));
            EXPECT_FALSE(held.ended) << "the caller resumed while its job was still held";
            held.let_go();

            std::thread::id later_thread;
            auto later = run_blocking(runtime, [&] {
                later_thread = std::this_thread::get_id();
                return 8;
            });
            EXPECT_EQ(co_await std::move(later), 8) << "the pool still runs jobs";
            EXPECT_EQ(later_thread, held.thread.load());
            EXPECT_TRUE(held.ended);
            EXPECT_EQ(held.results_destroyed, 1) << "the abandoned result is dropped";
        };
        asio::co_spawn(io, body(), [&](std::exception_ptr error) {
            EXPECT_FALSE(error);
            io.stop();
        });
        io.run();
        // Lets a job the test failed to release go, so a failing case ends.
        if (!held.ended)
            held.let_go();
        pool.join();
        EXPECT_EQ(held.results_destroyed, 1);
    }
}

// A session whose outbox task waits on a held job without looking at the stop flag, so that
// only the grace period of the ordered stop ends it.
struct HeldJobStart {
    std::shared_ptr<HeldJob> held = std::make_shared<HeldJob>();
    std::shared_ptr<std::atomic<bool>> task_cut_off = std::make_shared<std::atomic<bool>>();
};

struct HeldJobKind {
    static constexpr SessionKind kind = SessionKind::restore;
    using StartParams = HeldJobStart;

    static asio::awaitable<bool> outbox_task(WorkerRuntime& runtime, HeldJobStart start) {
        try {
            auto wait = run_blocking(runtime, start.held->job());
            (void)co_await std::move(wait);
        } catch (const boost::system::system_error&) {
            *start.task_cut_off = true;
            throw;
        }
        co_return true;
    }

    static asio::awaitable<SessionExitCode> session_main(HeldJobStart start, SessionInputs in,
                                                         WorkerRuntime& runtime) {
        SessionTasks tasks;
        tasks.outbox.handle = spawn_task(runtime.executor(), outbox_task(runtime, start));
        auto endless = [](asio::any_io_executor executor) -> asio::awaitable<void> {
            asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
            co_await timer.async_wait(asio::use_awaitable);
        };
        auto supervisor = until_stopped(in.stop, endless(runtime.executor()));
        (void)co_await std::move(supervisor);
        auto stop = stop_session_tasks(tasks, 50ms);
        co_return co_await std::move(stop);
    }
};

bool wait_until(const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(RunBlocking, StopWorkerReportsTheGraceExpiredWhileAJobIsHeld) {
    HeldJobStart start;
    auto held = start.held;
    auto cut_off = start.task_cut_off;
    auto spawned = spawn_worker<HeldJobKind>(start);
    ASSERT_TRUE(spawned);
    const WorkerFlag exited = spawned->handle.exited;
    ASSERT_TRUE(wait_until([&] { return held->started.load(); }));

    auto stopped = std::async(std::launch::async, [handle = std::move(spawned->handle)]() mutable {
        return stop_worker(std::move(handle));
    });
    // The task is cut off while the job still runs; the thread then waits for the job.
    const bool task_cut_off = wait_until([&] { return cut_off->load(); });
    EXPECT_TRUE(task_cut_off);
    EXPECT_FALSE(held->ended);
    held->let_go();

    EXPECT_EQ(stopped.get(), SessionExitCode::grace_expired);
    EXPECT_TRUE(exited.is_set());
    EXPECT_EQ(held->results_destroyed, 1);
}

} // namespace
} // namespace pomeli::engine
