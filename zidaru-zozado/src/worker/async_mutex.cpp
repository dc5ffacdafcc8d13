// The worker's coroutine mutex: a queue of parked waiters, each woken by its own timer.
#include "zidaru-zozado/src/worker/async_mutex.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>

namespace pomeli::engine {

namespace asio = boost::asio;

namespace {

struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : wake(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer wake; // never expires; cancelled once to hand the lock over
    bool granted = false;
};

} // namespace

struct AsyncMutex::State {
    bool locked = false;
    std::deque<std::shared_ptr<Waiter>> waiters;

    // The lock goes straight to the first waiter, so a task that comes between the release and
    // the waiter's resumption cannot take it out of turn.
    void unlock() {
        if (waiters.empty()) {
            locked = false;
            return;
        }
        auto next = std::move(waiters.front());
        waiters.pop_front();
        next->granted = true;
        next->wake.cancel();
    }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncMutex::Guard::release() {
    if (auto state = std::exchange(state_, nullptr))
        state->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

bool AsyncMutex::locked() const {
    return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
    return state_->waiters.size();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto state = state_;
    if (!state->locked) {
        state->locked = true;
        co_return Guard(state);
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    state->waiters.push_back(waiter);
    boost::system::error_code ignored;
    co_await waiter->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Granted wins over a cancellation that came in the same moment: the guard then releases
    // the lock to the next waiter as the cancelled task unwinds.
    if (waiter->granted)
        co_return Guard(state);
    std::erase(state->waiters, waiter);
    throw boost::system::system_error(asio::error::operation_aborted);
}

} // namespace pomeli::engine
