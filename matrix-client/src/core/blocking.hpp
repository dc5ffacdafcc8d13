// Blocking work off the caller's io_context: key derivation, large SQLite reads, decoding. A job
// runs on a pool executor and its outcome comes back on the caller's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pomeli::mx {

namespace detail {

template <class T> using BlockingValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Where a blocking job's end meets its caller. Only the caller's executor touches it: the pool
// hands the job's outcome over by posting to that executor, never by writing here itself.
template <class T> struct BlockingWait {
    explicit BlockingWait(const boost::asio::any_io_executor& caller)
        : done(caller, boost::asio::steady_timer::time_point::max()) {}
    boost::asio::steady_timer done; // never expires; cancelled once when the outcome arrives
    bool ended = false;
    std::optional<BlockingValue<T>> value;
    std::exception_ptr error;
};

} // namespace detail

// Runs `job` on `pool` and resumes the caller on its own executor with the job's result, or its
// exception. A caller that gives up meanwhile (cancelled, stopped) resumes at once with
// operation_aborted; a job that already runs is not stopped, and its result is dropped when it
// ends. The pool must be joined before the caller's executor is destroyed, as the worker's
// runtime does.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>>
run_blocking_on(boost::asio::any_io_executor pool, Job job) {
    namespace asio = boost::asio;
    using Result = std::invoke_result_t<Job&>;
    using Wait = detail::BlockingWait<Result>;
    auto caller = co_await asio::this_coro::executor;
    auto wait = std::make_shared<Wait>(caller);

    // The pool side only runs the job and posts its outcome back: a coroutine there would have
    // to switch back to the caller's executor itself, and once the caller is cancelled that
    // switch throws on the pool thread, where nothing can catch it.
    auto on_pool = [caller, wait, job = std::move(job)]() mutable {
        std::optional<detail::BlockingValue<Result>> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<Result>) {
                job();
                value.emplace();
            } else {
                value.emplace(job());
            }
        } catch (...) {
            error = std::current_exception();
        }
        // The wait goes with the post, so it is released on the caller's executor: its timer
        // belongs there. A caller that gave up is gone; the value is then dropped there.
        asio::post(caller, [wait = std::move(wait), value = std::move(value), error]() mutable {
            wait->ended = true;
            wait->value = std::move(value);
            wait->error = error;
            wait->done.cancel();
        });
    };
    // The timer wait is in place before the job is posted, so an outcome can never arrive
    // before there is a wait to wake.
    auto start = [&](auto handler) {
        wait->done.async_wait(std::move(handler));
        asio::post(pool, std::move(on_pool));
    };
    boost::system::error_code woken;
    auto token = asio::redirect_error(asio::use_awaitable, woken);
    // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice.
    auto outcome =
        asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
    co_await std::move(outcome);
    if (!wait->ended)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (wait->error)
        std::rethrow_exception(wait->error);
    if constexpr (!std::is_void_v<Result>)
        co_return std::move(*wait->value);
}

// Runs every job on `pool` at once (as many side by side as the pool has threads) and resumes
// the caller on its own executor once all have ended. A job's exception is rethrown after all
// ended (the first one, when several threw). A caller that gives up meanwhile resumes at once
// with operation_aborted; jobs already posted still run, so what they write must be owned by
// them, not by the caller's frame.
template <class Job>
boost::asio::awaitable<void> run_blocking_all(boost::asio::any_io_executor pool,
                                              std::vector<Job> jobs) {
    namespace asio = boost::asio;
    if (jobs.empty())
        co_return;
    auto caller = co_await asio::this_coro::executor;
    struct Wait {
        Wait(const asio::any_io_executor& caller, std::size_t count)
            : done(caller, asio::steady_timer::time_point::max()), left(count) {}
        asio::steady_timer done; // never expires; cancelled once the last job has ended
        std::size_t left;
        std::exception_ptr error;
    };
    auto wait = std::make_shared<Wait>(caller, jobs.size());
    // As in run_blocking_on: the pool side only runs a job and posts its end back, and the wait
    // is in place before the first job is posted.
    auto start = [&](auto handler) {
        wait->done.async_wait(std::move(handler));
        for (auto& job : jobs)
            asio::post(pool, [caller, wait, job = std::move(job)]() mutable {
                std::exception_ptr error;
                try {
                    job();
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(caller, [wait = std::move(wait), error] {
                    if (error && !wait->error)
                        wait->error = error;
                    if (--wait->left == 0)
                        wait->done.cancel();
                });
            });
    };
    boost::system::error_code woken;
    auto token = asio::redirect_error(asio::use_awaitable, woken);
    // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice.
    auto outcome =
        asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
    co_await std::move(outcome);
    if (wait->left != 0)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (wait->error)
        std::rethrow_exception(wait->error);
}

} // namespace pomeli::mx
