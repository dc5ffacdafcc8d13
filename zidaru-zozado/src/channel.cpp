// The parts of the engine channel's waits that are not templates: the registry that ends parked
// operations when their execution context shuts down, the random first source of a multi-source
// wait, and the periodic interval.
#include "zidaru-zozado/channel_await.hpp"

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

Interval::Interval(const asio::any_io_executor& executor,
                   std::chrono::steady_clock::duration period)
    : state_(std::make_shared<State>(executor)), period_(period),
      next_(std::chrono::steady_clock::now()) {}

Interval::~Interval() {
    if (!state_)
        return;
    state_->parked = Waker();
    state_->timer.cancel();
}

SourcePoll<IntervalTick> Interval::poll(const Waker& waker) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_) {
        IntervalTick tick{next_};
        next_ += period_;
        if (next_ <= now)
            next_ = now + period_;
        return Ready<IntervalTick>{tick};
    }
    state_->parked = waker.clone();
    // A timer still armed for an earlier deadline fires at once and the wait polls again,
    // which arms it for this one; re-arming here would race with its completion.
    if (!state_->armed) {
        state_->armed = true;
        state_->timer.expires_at(next_);
        state_->timer.async_wait([state = state_](const boost::system::error_code& error) {
            state->armed = false;
            if (!error)
                std::move(state->parked).wake();
        });
    }
    return Pending{};
}

void Interval::abandon() {
    state_->parked = Waker();
}

} // namespace pomeli::engine
