// A mutex for the coroutines of one worker: waiting for it suspends the task, never the thread,
// and waiters get it one by one in the order they asked. Engine-side only (it pulls in Asio).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>

namespace pomeli::engine {

class AsyncMutex {
    struct State;

  public:
    // Holding the lock; dropping the guard releases it (to the next waiter, when there is one).
    class Guard {
      public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        bool owns_lock() const { return state_ != nullptr; }
        void release();

      private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();

    // Waits for the lock. Cancelling the wait ends it with operation_aborted, and the place in
    // the queue is given up; a lock handed over in that same moment is passed on.
    boost::asio::awaitable<Guard> lock();

    bool locked() const;
    // Tasks queued for the lock.
    std::size_t waiting() const;

  private:
    std::shared_ptr<State> state_;
};

} // namespace pomeli::engine
