// Session tasks and their ordered stop: join handles report how a task ended, and the grace
// step turns the three graced tasks' ends into the worker's exit code.
#include "zidaru-zozado/src/worker/session_stop.hpp"

#include "zidaru-zozado/tests/support/run_coroutine.hpp"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string_view>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using test::run_coroutine;

// Plays scripted session tasks and checks what the join handles and the stop make of their ends. A
// task follows one Behaviour and notes in its TaskRecord whether it left by itself or was
// cancelled; `spawn_task` starts it and gives the handle. Joining suspends, so a test that joins
// has a coroutine for its body, driven to its end by `run_coroutine`. The tasks hold references to
// their records, which therefore must outlive them.
enum class Behaviour { returns_true, returns_false, throws, hangs, late };

// At most one flag is ever set: `ended` when the task returns or throws by itself, `cancelled`
// when its timer wait is broken off.
struct TaskRecord {
    bool ended = false;
    bool cancelled = false;
};

asio::awaitable<bool> session_task(Behaviour behaviour, TaskRecord& record) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    try {
        switch (behaviour) {
        case Behaviour::returns_true:
            break;
        case Behaviour::returns_false:
            record.ended = true;
            co_return false;
        case Behaviour::throws:
            record.ended = true;
            // Passes the handler below, which takes system_error alone: that class derives from
            // runtime_error, not the other way round.
            throw std::runtime_error("task failed");
        case Behaviour::hangs:
            // This time never comes, so only a cancel can end the wait.
            timer.expires_at(asio::steady_timer::time_point::max());
            co_await timer.async_wait(asio::use_awaitable);
            break;
        case Behaviour::late:
            // Well inside the 400 ms grace the stop test allows: 250 ms are left over.
            timer.expires_after(150ms);
            co_await timer.async_wait(asio::use_awaitable);
            break;
        }
    } catch (const boost::system::system_error&) {
        // A cancelled wait throws here. Passing the exception on lets the handle report cancelled;
        // swallowing it would make the task look like one that returned.
        record.cancelled = true;
        throw;
    }
    record.ended = true;
    co_return true;
}

TEST(JoinHandle, ReportsHowATaskEnded) {
    auto body = []() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        TaskRecord records[4];
        auto returned = spawn_task(executor, session_task(Behaviour::returns_false, records[0]));
        auto failed = spawn_task(executor, session_task(Behaviour::throws, records[1]));
        auto cancelled = spawn_task(executor, session_task(Behaviour::hangs, records[2]));

        auto outcome = co_await returned.join();
        EXPECT_EQ(outcome.end, TaskEnd::returned);
        EXPECT_EQ(outcome.value, false);
        EXPECT_EQ((co_await returned.join()).value, false) << "a second join sees the same end";

        outcome = co_await failed.join();
        EXPECT_EQ(outcome.end, TaskEnd::failed) << "an escaping exception ends only its task";
        EXPECT_FALSE(outcome.value);

        EXPECT_FALSE(cancelled.finished());
        outcome = co_await cancelled.cancel_and_join();
        EXPECT_EQ(outcome.end, TaskEnd::cancelled);
        // The flag is set only when the timer wait throws, so it also shows that the task had
        // reached its wait before the cancel.
        EXPECT_TRUE(records[2].cancelled);

        // Cancelling a task that already ended changes nothing.
        outcome = co_await returned.cancel_and_join();
        EXPECT_EQ(outcome.end, TaskEnd::returned);
    };
    run_coroutine(body());
}

struct GraceCase {
    std::string_view name;
    Behaviour outbox, command, media;
    SessionExitCode want;
};

TEST(StopSessionTasks, TheGracedTasksEndsMakeTheExitCode) {
    using enum Behaviour;
    // Clean needs three times true. The mixed rows fix the ranking: an exception beats a false,
    // and so does a task still running when the grace ends. A false alone gives work_lost.
    const GraceCase cases[] = {
        {"all three succeed", returns_true, returns_true, returns_true, SessionExitCode::clean},
        {"one reports failure", returns_true, returns_false, returns_true,
         SessionExitCode::work_lost},
        {"one fails abnormally", returns_true, returns_true, throws, SessionExitCode::abnormal},
        {"abnormal wins over a false", returns_false, throws, returns_true,
         SessionExitCode::abnormal},
        {"late but within the grace", late, returns_true, late, SessionExitCode::clean},
        {"the media loop outlives the grace", returns_true, returns_false, hangs,
         SessionExitCode::grace_expired},
        {"the outbox task outlives the grace", hangs, returns_true, returns_true,
         SessionExitCode::grace_expired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskRecord outbox, command, media, verification, room_sync;
        // A coroutine lambda reaches its captures through the lambda object, so it needs a name
        // that lives until `run_coroutine` returns.
        auto body = [&]() -> asio::awaitable<SessionExitCode> {
            auto executor = co_await asio::this_coro::executor;
            // Drops the bool, as these two tasks have no result that counts towards the exit code.
            auto endless = [](TaskRecord& record) -> asio::awaitable<void> {
                (void)co_await session_task(Behaviour::hangs, record);
            };
            SessionTasks tasks;
            tasks.verification = spawn_task(executor, endless(verification));
            tasks.room_sync = spawn_task(executor, endless(room_sync));
            tasks.outbox.handle = spawn_task(executor, session_task(c.outbox, outbox));
            tasks.command.handle = spawn_task(executor, session_task(c.command, command));
            tasks.media.handle = spawn_task(executor, session_task(c.media, media));
            const auto code = co_await stop_session_tasks(tasks, 400ms);
            // True even for a task that outlived the grace: by the time the stop returns, it has
            // been cancelled and has ended.
            EXPECT_TRUE(tasks.outbox.handle.finished());
            EXPECT_TRUE(tasks.command.handle.finished());
            EXPECT_TRUE(tasks.media.handle.finished());
            co_return code;
        };
        EXPECT_EQ(run_coroutine(body()), c.want);
        EXPECT_TRUE(verification.cancelled && room_sync.cancelled)
            << "the ungraced tasks are cancelled first";
        // A task that ended on its own is never cancelled afterwards; one that hung is.
        EXPECT_EQ(outbox.cancelled, c.outbox == Behaviour::hangs);
        EXPECT_EQ(command.cancelled, c.command == Behaviour::hangs);
        EXPECT_EQ(media.cancelled, c.media == Behaviour::hangs);
    }
}

TEST(JoinTasksWithGrace, MarksEachTaskAsItsEndIsSeen) {
    auto body = []() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        TaskRecord records[3];
        GracedTask outbox{spawn_task(executor, session_task(Behaviour::returns_true, records[0]))};
        GracedTask command{
            spawn_task(executor, session_task(Behaviour::returns_false, records[1]))};
        GracedTask media{spawn_task(executor, session_task(Behaviour::returns_true, records[2]))};
        // The false from command settles the code, yet the flags below show that the ends of the
        // other two are seen as well.
        EXPECT_EQ(co_await join_tasks_with_grace(outbox, command, media),
                  SessionExitCode::work_lost);
        EXPECT_TRUE(outbox.finished && command.finished && media.finished);
    };
    run_coroutine(body());
}

TEST(StopSessionTasks, TheGracePeriodIsSixSeconds) {
    // The tests above pass their own short period or none, so this alone pins the real one.
    EXPECT_EQ(session_grace_period, 6s);
}

} // namespace
} // namespace pomeli::engine
