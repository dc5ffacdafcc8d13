// The engine side's waits on its channels, on Asio coroutines: `send` and `recv`, periodic
// intervals, and the multi-source wait that resumes with the first ready source, trying the
// sources from a random one on. Include this only in engine files that await (it pulls in Asio);
// the UI's files include "zidaru-zozado/channel.hpp" alone.
//
// A waiting operation is polled: first right after it starts (posted, never inside the starting
// call), then every time a waker parked by an earlier poll is woken. The waker is the parked
// operation itself; waking it posts the next poll to the executor of the awaiting coroutine, so
// the UI thread never runs engine code. A poll that finds a result hands it to the coroutine in
// the same step, so a result is never taken and then lost to a race decided meanwhile. While
// parked, an operation counts as outstanding work of its context, as Asio's own operations do.
// Cancelling the operation through its cancellation slot abandons it: its waker slots are emptied,
// a send drops its message, and the coroutine sees `operation_aborted`. A channel end must stay
// where it is (not moved, not destroyed) while an operation of its own waits on it.
#pragma once

#include "zidaru-zozado/src/channel/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace pomeli::engine {

namespace asio = boost::asio;

namespace detail {

// An operation parked on some channel or timer that the execution context must be able to end
// when it shuts down, so that a later wake never posts to a context that no longer exists.
class ParkedOperation : public WakeTarget {
  public:
    virtual void shut_down() = 0;
};

// The operations of one execution context that have not finished yet. When the context shuts
// down (its destructor, before its scheduler goes), every one of them is ended without being
// resumed, the way the context ends its own pending operations.
class ParkedOperations : public asio::execution_context::service {
  public:
    using key_type = ParkedOperations;
    static inline asio::execution_context::id id;

    explicit ParkedOperations(asio::execution_context& context);

    void add(ParkedOperation* operation, std::weak_ptr<ParkedOperation> handle);
    void remove(ParkedOperation* operation);

  private:
    void shutdown() override;

    std::mutex mutex_;
    std::map<ParkedOperation*, std::weak_ptr<ParkedOperation>> operations_;
};

// A number in [0, count) for the first source a multi-source wait tries.
std::size_t random_start(std::size_t count);

template <typename Pollable, typename Handler>
class PollOperation final : public ParkedOperation,
                            public std::enable_shared_from_this<PollOperation<Pollable, Handler>> {
  public:
    using Result = typename Pollable::result_type;

    PollOperation(Handler handler, const asio::any_io_executor& fallback, Pollable pollable)
        : pollable_(std::move(pollable)), handler_(std::move(handler)),
          executor_(asio::get_associated_executor(*handler_, fallback)),
          work_(asio::prefer(executor_, asio::execution::outstanding_work.tracked)),
          registry_(&asio::use_service<ParkedOperations>(
              asio::query(executor_, asio::execution::context))) {}

    ~PollOperation() override {
        if (registered_ && handler_)
            registry_->remove(this);
    }

    // Runs on the executor's thread, inside the initiating call. The first poll is posted, not
    // run here, so that every poll that finds a result hands it over at once: a result taken
    // and then held back until later could be discarded by a race the operation lost meanwhile
    // (a receive would lose its message).
    void start() {
        slot_ = asio::get_associated_cancellation_slot(*handler_);
        if (slot_.is_connected())
            slot_.template emplace<CancelHandler>(this);
        asio::post(executor_, [self = this->shared_from_this()] { self->repoll(); });
    }

    // Any thread. Schedules the next poll; a wake that arrives after the operation ended is
    // stale (another side took the waker just before the end) and is ignored there.
    void wake() override {
        std::lock_guard lock(wake_mutex_);
        if (dead_)
            return;
        asio::post(executor_, [self = this->shared_from_this()] { self->repoll(); });
    }

    void shut_down() override {
        {
            std::lock_guard lock(wake_mutex_);
            dead_ = true;
        }
        if (!done_) {
            done_ = true;
            pollable_.finish();
        }
        slot_.clear();
        // Destroying the handler without calling it ends the awaiting coroutines, as the context
        // does with the handlers of its own pending operations.
        auto handler = std::move(handler_);
        handler.reset();
        work_ = asio::any_io_executor();
    }

  private:
    struct CancelHandler {
        PollOperation* operation;
        void operator()(asio::cancellation_type) const { operation->abandon(); }
    };

    void repoll() {
        if (done_)
            return;
        if (auto result = pollable_.poll(Waker(this->shared_from_this()))) {
            end();
            deliver(boost::system::error_code(), std::move(*result));
            return;
        }
        // Parked: from now on only a waker can bring it back, so the context must be able to
        // end it when it shuts down.
        if (!registered_) {
            registered_ = true;
            registry_->add(this, this->weak_from_this());
        }
    }

    // Called by the cancellation slot, so the slot is not cleared here but in the posted
    // completion: clearing it would destroy the very handler that is running.
    void abandon() {
        if (done_)
            return;
        // The parked waker may hold the last share of this operation; emptying its slot must
        // not free the operation under our feet.
        auto self = this->shared_from_this();
        complete_later(asio::error::operation_aborted, Result());
    }

    void complete_later(boost::system::error_code error, Result result) {
        end();
        asio::post(executor_,
                   [self = this->shared_from_this(), error, result = std::move(result)]() mutable {
                       self->deliver(error, std::move(result));
                   });
    }

    // The operation is over: its waker slots are emptied and no more polls are scheduled.
    void end() {
        done_ = true;
        pollable_.finish();
        std::lock_guard lock(wake_mutex_);
        dead_ = true;
    }

    void deliver(boost::system::error_code error, Result result) {
        if (!handler_)
            return;
        slot_.clear();
        if (registered_)
            registry_->remove(this);
        auto handler = std::move(*handler_);
        handler_.reset();
        auto work = std::move(work_);
        std::move(handler)(error, std::move(result));
    }

    Pollable pollable_;
    std::optional<Handler> handler_;
    asio::any_io_executor executor_;
    asio::any_io_executor work_;
    ParkedOperations* registry_;
    asio::cancellation_slot slot_;
    bool done_ = false;       // executor thread only
    bool registered_ = false; // executor thread only

    std::mutex wake_mutex_;
    bool dead_ = false;
};

// Starts a polled operation: `pollable` has a `result_type`, a `poll(const Waker&)` that gives
// the result or parks the waker, and a `finish()` run once when the operation ends in any way.
// Completes with `(error_code, result)`; a cancelled operation completes with operation_aborted.
template <typename Pollable, typename Token>
auto async_poll(const asio::any_io_executor& executor, Pollable pollable, Token&& token) {
    using Signature = void(boost::system::error_code, typename Pollable::result_type);
    return asio::async_initiate<Token, Signature>(
        [](auto handler, const asio::any_io_executor& executor, Pollable pollable) {
            using Handler = std::decay_t<decltype(handler)>;
            auto operation = std::make_shared<PollOperation<Pollable, Handler>>(
                std::move(handler), executor, std::move(pollable));
            operation->start();
        },
        token, executor, std::move(pollable));
}

template <typename T> struct SendPollable {
    using result_type = typename ChannelSender<T>::SendResult;

    ChannelSender<T>* sender;
    std::optional<T> message;

    Poll<result_type> poll(const Waker& waker) { return sender->poll_send(message, waker); }
    void finish() {
        sender->finish_send();
        // An abandoned send drops what it still holds; it is never queued later.
        message.reset();
    }
};

template <typename T> struct RecvPollable {
    using result_type = std::optional<T>;

    ChannelReceiver<T>* receiver;

    Poll<result_type> poll(const Waker& waker) { return receiver->poll_recv(waker); }
    void finish() { receiver->finish_recv(); }
};

} // namespace detail

template <typename T>
asio::awaitable<typename ChannelSender<T>::SendResult, asio::any_io_executor>
ChannelSender<T>::send(T message) {
    auto executor = co_await asio::this_coro::executor;
    // Named, not a temporary inside the co_await: GCC 12 mishandles temporaries with
    // destructors there and would destroy the message a second time.
    detail::SendPollable<T> pollable{this, std::optional<T>(std::move(message))};
    co_return co_await detail::async_poll(executor, std::move(pollable), asio::use_awaitable);
}

template <typename T>
asio::awaitable<std::optional<T>, asio::any_io_executor> ChannelReceiver<T>::recv() {
    auto executor = co_await asio::this_coro::executor;
    co_return co_await detail::async_poll(executor, detail::RecvPollable<T>{this},
                                          asio::use_awaitable);
}

// ---- Multi-source waits ----------------------------------------------------------------------
//
// A source is polled like an operation, but as one part of a wait over several:
//   using value_type = V;
//   SourcePoll<V> poll(const Waker&);  // Pending (waker parked), Ready with a value, or Ended
//   void abandon();                    // empties whatever the source parked; runs at every end
// A source that reports Ended is skipped for the rest of that wait.

struct Pending {};
struct Ended {};
template <typename V> struct Ready { V value; };
template <typename V> using SourcePoll = std::variant<Pending, Ready<V>, Ended>;

// The result of a wait in which every source had ended or was switched off.
struct NoSourceLeft {};

// The next message of a channel, or nothing once the channel has ended (a value, not an end of
// the source: the caller learns that the channel is over).
template <typename T> class RecvSource {
  public:
    using value_type = std::optional<T>;

    explicit RecvSource(ChannelReceiver<T>& receiver) : receiver_(&receiver) {}

    SourcePoll<value_type> poll(const Waker& waker) {
        if (auto result = receiver_->poll_recv(waker))
            return Ready<value_type>{std::move(*result)};
        return Pending{};
    }
    void abandon() { receiver_->finish_recv(); }

  private:
    ChannelReceiver<T>* receiver_;
};

struct IntervalTick {
    std::chrono::steady_clock::time_point scheduled;
};

namespace detail {

// Wakes the latest parked waker once a deadline has passed. Shared with the timer's pending
// handler, so that destroying the source while the timer runs is safe.
class TimerWake {
  public:
    explicit TimerWake(const asio::any_io_executor& executor);
    TimerWake(TimerWake&&) noexcept = default;
    TimerWake& operator=(TimerWake&&) noexcept = default;
    ~TimerWake();

    // Parks `waker` until `deadline`, replacing an earlier one.
    void park(const Waker& waker, std::chrono::steady_clock::time_point deadline);
    void drop();

  private:
    struct State {
        explicit State(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        Waker parked;
        bool armed = false;
        std::chrono::steady_clock::time_point armed_for;
    };

    std::shared_ptr<State> state_;
};

} // namespace detail

// A periodic tick whose first tick is due at once. Missed ticks are not made up with a burst:
// a tick taken more than a period late makes the next one due a period after it was taken.
class Interval {
  public:
    using value_type = IntervalTick;

    Interval(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period);

    SourcePoll<IntervalTick> poll(const Waker& waker);
    void abandon() { wake_.drop(); }

  private:
    detail::TimerWake wake_;
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point next_;
};

// One tick at a deadline, then nothing more: the source of a single timer in a wait.
class Deadline {
  public:
    using value_type = IntervalTick;

    Deadline(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point at);

    SourcePoll<IntervalTick> poll(const Waker& waker);
    void abandon() { wake_.drop(); }

  private:
    detail::TimerWake wake_;
    std::chrono::steady_clock::time_point at_;
    bool fired_ = false;
};

namespace detail {

template <typename... Sources> struct FirstReadyPollable {
    static_assert(sizeof...(Sources) > 0, "a wait needs at least one source");
    using result_type = std::variant<NoSourceLeft, typename Sources::value_type...>;
    static constexpr std::size_t count = sizeof...(Sources);

    std::tuple<Sources*...> sources;
    std::array<bool, count> live;

    Poll<result_type> poll(const Waker& waker) {
        const std::size_t start = random_start(count);
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t index = (start + k) % count;
            if (!live[index])
                continue;
            std::optional<result_type> result;
            poll_at(index, waker, result, std::index_sequence_for<Sources...>());
            if (result)
                return result;
        }
        for (bool on : live)
            if (on)
                return std::nullopt;
        return result_type(std::in_place_index<0>);
    }

    void finish() {
        std::apply([](auto*... source) { (source->abandon(), ...); }, sources);
    }

  private:
    template <std::size_t... I>
    void poll_at(std::size_t index, const Waker& waker, std::optional<result_type>& result,
                 std::index_sequence<I...>) {
        ((index == I ? poll_one<I>(waker, result) : void()), ...);
    }

    template <std::size_t I> void poll_one(const Waker& waker, std::optional<result_type>& result) {
        auto step = std::get<I>(sources)->poll(waker);
        if (auto* ready = std::get_if<1>(&step))
            result.emplace(std::in_place_index<I + 1>, std::move(ready->value));
        else if (std::holds_alternative<Ended>(step))
            live[I] = false;
    }
};

} // namespace detail

// Waits until one of the sources is ready and resumes with its value: alternative i + 1 of the
// result is source i; alternative 0 says that no source was left. Each poll starts at a randomly
// chosen source and goes on with the others in turn, so that a source that is always ready
// cannot starve the rest. `enabled[i]` false switches source i off for this wait. The sources
// must outlive the wait; build a new wait for every pass of a loop.
template <typename... Sources>
asio::awaitable<std::variant<NoSourceLeft, typename Sources::value_type...>, asio::any_io_executor>
first_ready(std::array<bool, sizeof...(Sources)> enabled, Sources&... sources) {
    auto executor = co_await asio::this_coro::executor;
    detail::FirstReadyPollable<Sources...> pollable{{&sources...}, enabled};
    co_return co_await detail::async_poll(executor, std::move(pollable), asio::use_awaitable);
}

template <typename... Sources>
asio::awaitable<std::variant<NoSourceLeft, typename Sources::value_type...>, asio::any_io_executor>
first_ready(Sources&... sources) {
    std::array<bool, sizeof...(Sources)> enabled;
    enabled.fill(true);
    return first_ready(enabled, sources...);
}

struct ProfileTick {};
struct StateTick {};

// What the verification flow's wait ended with: the next device request (nothing once the
// request channel has ended), a profile tick or a state tick.
template <typename T> using RecvOrTick = std::variant<std::optional<T>, ProfileTick, StateTick>;

template <typename T>
asio::awaitable<RecvOrTick<T>, asio::any_io_executor>
recv_or_tick(ChannelReceiver<T>& requests, Interval& profile_tick, Interval& state_tick) {
    RecvSource<T> request_source(requests);
    auto ready = co_await first_ready(request_source, profile_tick, state_tick);
    switch (ready.index()) {
    case 1:
        co_return RecvOrTick<T>(std::in_place_index<0>, std::move(std::get<1>(ready)));
    case 2:
        co_return ProfileTick{};
    case 3:
        co_return StateTick{};
    default:
        // None of the three sources ever ends; were they all gone, the flow has nothing left
        // to wait for, which is what the end of the request channel tells it.
        co_return RecvOrTick<T>(std::in_place_index<0>);
    }
}

} // namespace pomeli::engine
