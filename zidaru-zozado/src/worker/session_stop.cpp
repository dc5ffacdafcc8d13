// The grace step and the ordered stop of a session's tasks.
#include "zidaru-zozado/src/worker/session_stop.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include <limits>

namespace pomeli::engine {
namespace {

enum class Graced { returned_true, returned_false, abnormal };

asio::awaitable<Graced> await_graced(GracedTask& task) {
    if (!task.handle.valid()) {
        task.finished = true;
        co_return Graced::returned_true;
    }
    const auto outcome = co_await task.handle.join();
    task.finished = true;
    if (outcome.end != TaskEnd::returned)
        co_return Graced::abnormal;
    co_return *outcome.value ? Graced::returned_true : Graced::returned_false;
}

asio::awaitable<void> cancel_and_wait(JoinHandle<void>& task) {
    if (task.valid())
        (void)co_await task.cancel_and_join();
}

// Now plus `span` on the monotonic clock; a sum that would overflow becomes the far future.
asio::steady_timer::time_point deadline_after(std::chrono::steady_clock::duration span) {
    const auto now = std::chrono::steady_clock::now();
    if (span > std::chrono::steady_clock::time_point::max() - now)
        return std::chrono::steady_clock::time_point::max();
    return now + span;
}

} // namespace

asio::awaitable<SessionExitCode> join_tasks_with_grace(GracedTask& outbox, GracedTask& command,
                                                       GracedTask& media) {
    // In turn, not together: a late outbox task keeps the later two from being reached, which
    // the marks then tell the caller.
    const Graced outbox_end = co_await await_graced(outbox);
    const Graced command_end = co_await await_graced(command);
    const Graced media_end = co_await await_graced(media);
    const Graced outcomes[] = {outbox_end, command_end, media_end};
    bool any_false = false;
    for (const Graced outcome : outcomes) {
        if (outcome == Graced::abnormal)
            co_return SessionExitCode::abnormal;
        any_false = any_false || outcome == Graced::returned_false;
    }
    co_return any_false ? SessionExitCode::work_lost : SessionExitCode::clean;
}

asio::awaitable<SessionExitCode> stop_session_tasks(SessionTasks& tasks,
                                                    std::chrono::steady_clock::duration grace) {
    co_await cancel_and_wait(tasks.verification);
    co_await cancel_and_wait(tasks.room_sync);

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, deadline_after(grace));
    tasks.outbox.finished = tasks.command.finished = tasks.media.finished = false;
    // Built outside the co_await: GCC 12 may destroy temporaries of a co_await expression a
    // second time.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, join_tasks_with_grace(tasks.outbox, tasks.command, tasks.media),
                       asio::deferred),
        deadline.async_wait(asio::deferred));
    auto [order, join_error, code, deadline_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)deadline_error;
    SessionExitCode result = SessionExitCode::grace_expired;
    if (order[0] == 0) {
        if (join_error)
            std::rethrow_exception(join_error);
        result = code;
    }

    for (GracedTask* task : {&tasks.outbox, &tasks.command, &tasks.media}) {
        if (!task->finished && task->handle.valid())
            (void)co_await task->handle.cancel_and_join();
    }
    co_return result;
}

} // namespace pomeli::engine
