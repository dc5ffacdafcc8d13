// The parts of the engine channel's waits that are not templates: the registry that ends parked
// operations when their execution context shuts down, the random first source of a multi-source
// wait, and the periodic interval.
#include "zidaru-zozado/src/channel/channel_await.hpp"

#include <random>

namespace pomeli::engine {

namespace detail {

ParkedOperations::ParkedOperations(asio::execution_context& context)
    : asio::execution_context::service(context) {}

void ParkedOperations::add(ParkedOperation* operation, std::weak_ptr<ParkedOperation> handle) {
    std::lock_guard lock(mutex_);
    operations_.insert_or_assign(operation, std::move(handle));
}

void ParkedOperations::remove(ParkedOperation* operation) {
    std::lock_guard lock(mutex_);
    operations_.erase(operation);
}

void ParkedOperations::shutdown() {
    // One at a time and outside the lock: ending one operation destroys coroutines, whose
    // channel ends may wake (and so look up) other operations of this context.
    for (;;) {
        std::shared_ptr<ParkedOperation> operation;
        {
            std::lock_guard lock(mutex_);
            if (operations_.empty())
                return;
            auto first = operations_.begin();
            operation = first->second.lock();
            operations_.erase(first);
        }
        if (operation)
            operation->shut_down();
    }
}

std::size_t random_start(std::size_t count) {
    thread_local std::minstd_rand generator(std::random_device{}());
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

} // namespace detail

namespace detail {

TimerWake::TimerWake(const asio::any_io_executor& executor)
    : state_(std::make_shared<State>(executor)) {}

TimerWake::~TimerWake() {
    if (!state_)
        return;
    state_->parked = Waker();
    state_->timer.cancel();
}

void TimerWake::park(const Waker& waker, std::chrono::steady_clock::time_point deadline) {
    state_->parked = waker.clone();
    // A timer armed for an earlier deadline fires soon and the wait polls again, which arms it
    // for this one; moving it now would race with its completion.
    if (state_->armed && state_->armed_for <= deadline)
        return;
    if (state_->armed)
        state_->timer.cancel(); // a later deadline than now wanted: its handler sees the abort
    state_->armed = true;
    state_->armed_for = deadline;
    state_->timer.expires_at(deadline);
    state_->timer.async_wait([state = state_, deadline](const boost::system::error_code& error) {
        if (state->armed && state->armed_for == deadline)
            state->armed = false;
        if (!error)
            std::move(state->parked).wake();
    });
}

void TimerWake::drop() {
    state_->parked = Waker();
}

} // namespace detail

Interval::Interval(const asio::any_io_executor& executor,
                   std::chrono::steady_clock::duration period)
    : wake_(executor), period_(period), next_(std::chrono::steady_clock::now()) {}

SourcePoll<IntervalTick> Interval::poll(const Waker& waker) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_) {
        IntervalTick tick{next_};
        next_ += period_;
        if (next_ <= now)
            next_ = now + period_;
        return Ready<IntervalTick>{tick};
    }
    wake_.park(waker, next_);
    return Pending{};
}

Deadline::Deadline(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point at)
    : wake_(executor), at_(at) {}

SourcePoll<IntervalTick> Deadline::poll(const Waker& waker) {
    if (fired_)
        return Ended{};
    if (std::chrono::steady_clock::now() >= at_) {
        fired_ = true;
        return Ready<IntervalTick>{at_};
    }
    wake_.park(waker, at_);
    return Pending{};
}

} // namespace pomeli::engine
