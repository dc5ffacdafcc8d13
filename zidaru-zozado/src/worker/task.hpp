// Session tasks on a worker's runtime: spawning a coroutine with a join handle that can cancel
// it and await its end. An exception escaping a task ends that task as failed; it never
// reaches the runtime or the process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace pomeli::engine {

namespace asio = boost::asio;

// How a task ended: it returned, an exception escaped it, or it ended because it was cancelled.
enum class TaskEnd : std::uint8_t { returned, failed, cancelled };

template <class T> struct TaskOutcome {
    TaskEnd end = TaskEnd::returned;
    std::optional<T> value; // present exactly when `end` is returned
};
template <> struct TaskOutcome<void> { TaskEnd end = TaskEnd::returned; };

template <class T> class JoinHandle {
  public:
    JoinHandle() = default;

    bool valid() const { return state_ != nullptr; }
    bool finished() const { return state_ && state_->outcome.has_value(); }

    // Asks the task to stop: its current wait (or its next one) ends with operation_aborted.
    // A task that already ended is not touched. Call on the worker's runtime thread.
    void cancel() {
        if (!state_ || state_->outcome)
            return;
        state_->cancel_requested = true;
        state_->signal.emit(asio::cancellation_type::terminal);
    }

    // Waits for the task's end and reports how it ended. Several joins of one task all see the
    // same outcome. Cancelling the join itself ends it with operation_aborted; the task goes on.
    asio::awaitable<TaskOutcome<T>> join() {
        auto state = state_;
        while (!state->outcome) {
            boost::system::error_code ignored;
            co_await state->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            if (state->outcome)
                break;
            auto cancel_state = co_await asio::this_coro::cancellation_state;
            if (cancel_state.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
        }
        co_return *state->outcome;
    }

    // Cancels the task and waits for its end (the outcome of a task that ended before is kept).
    asio::awaitable<TaskOutcome<T>> cancel_and_join() {
        cancel();
        co_return co_await join();
    }

  private:
    template <class U>
    friend JoinHandle<U> spawn_task(const asio::any_io_executor&, asio::awaitable<U>);

    struct State {
        explicit State(const asio::any_io_executor& executor)
            : done(executor, asio::steady_timer::time_point::max()) {}
        asio::cancellation_signal signal;
        asio::steady_timer done; // never expires; cancelled once to wake every join
        bool cancel_requested = false;
        std::optional<TaskOutcome<T>> outcome;
    };

    static TaskEnd failure_kind(const State& state, std::exception_ptr error) {
        if (!state.cancel_requested)
            return TaskEnd::failed;
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted)
                return TaskEnd::cancelled;
        } catch (...) {
        }
        return TaskEnd::failed;
    }

    std::shared_ptr<State> state_;
};

// Starts `task` on `executor` and returns its join handle. Dropping the handle leaves the task
// running; it then ends with its runtime.
template <class T>
JoinHandle<T> spawn_task(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    JoinHandle<T> handle;
    auto state = std::make_shared<typename JoinHandle<T>::State>(executor);
    handle.state_ = state;
    auto slot = state->signal.slot();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(executor, std::move(task),
                       asio::bind_cancellation_slot(slot, [state](std::exception_ptr error) {
                           TaskOutcome<void> outcome;
                           if (error)
                               outcome.end = JoinHandle<T>::failure_kind(*state, error);
                           state->outcome = outcome;
                           state->done.cancel();
                       }));
    } else {
        // co_spawn needs a default-constructible result for its failure path; an optional
        // always is.
        auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
        };
        asio::co_spawn(executor, wrapped(std::move(task)),
                       asio::bind_cancellation_slot(
                           slot, [state](std::exception_ptr error, std::optional<T> value) {
                               TaskOutcome<T> outcome;
                               if (error)
                                   outcome.end = JoinHandle<T>::failure_kind(*state, error);
                               else
                                   outcome.value = std::move(value);
                               state->outcome = std::move(outcome);
                               state->done.cancel();
                           }));
    }
    return handle;
}

} // namespace pomeli::engine
