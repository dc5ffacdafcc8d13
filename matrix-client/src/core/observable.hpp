// Observable values and lists: the state the client keeps (sync states, the room list, loading
// states) and the way its readers follow it, each on the io_context it subscribed from.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace pomeli::mx {

// One change of an observable list, in the order it was made. Applying every diff a subscriber
// receives, in order, to the snapshot it started from gives the list as it is now.
namespace list_diff {
template <class T> struct Append { std::vector<T> values; };
template <class T> struct PushFront { T value; };
template <class T> struct Insert {
    std::size_t index;
    T value;
};
template <class T> struct Set {
    std::size_t index;
    T value;
};
struct Remove {
    std::size_t index;
};
struct Truncate {
    std::size_t length;
};
template <class T> struct Reset { std::vector<T> values; };
struct Clear {};
} // namespace list_diff

template <class T>
using ListDiff = std::variant<list_diff::Append<T>, list_diff::PushFront<T>, list_diff::Insert<T>,
                              list_diff::Set<T>, list_diff::Remove, list_diff::Truncate,
                              list_diff::Reset<T>, list_diff::Clear>;

// Applies one diff to a copy a subscriber keeps. A diff that does not fit the copy (an index past
// its end) changes nothing and returns false: the copy has drifted from the list it mirrors.
template <class T> bool apply_list_diff(std::vector<T>& items, const ListDiff<T>& diff) {
    return std::visit(
        [&]<class D>(const D& d) -> bool {
            if constexpr (std::is_same_v<D, list_diff::Append<T>>) {
                items.insert(items.end(), d.values.begin(), d.values.end());
            } else if constexpr (std::is_same_v<D, list_diff::PushFront<T>>) {
                items.insert(items.begin(), d.value);
            } else if constexpr (std::is_same_v<D, list_diff::Insert<T>>) {
                if (d.index > items.size())
                    return false;
                items.insert(items.begin() + static_cast<std::ptrdiff_t>(d.index), d.value);
            } else if constexpr (std::is_same_v<D, list_diff::Set<T>>) {
                if (d.index >= items.size())
                    return false;
                items[d.index] = d.value;
            } else if constexpr (std::is_same_v<D, list_diff::Remove>) {
                if (d.index >= items.size())
                    return false;
                items.erase(items.begin() + static_cast<std::ptrdiff_t>(d.index));
            } else if constexpr (std::is_same_v<D, list_diff::Truncate>) {
                if (d.length < items.size())
                    items.erase(items.begin() + static_cast<std::ptrdiff_t>(d.length), items.end());
            } else if constexpr (std::is_same_v<D, list_diff::Reset<T>>) {
                items = d.values;
            } else {
                static_assert(std::is_same_v<D, list_diff::Clear>);
                items.clear();
            }
            return true;
        },
        diff);
}

namespace detail {

// The queue between an observable and one subscriber. The observable pushes from wherever it is
// changed; everything that wakes or calls the subscriber is posted to the subscriber's executor,
// so the subscriber never runs on the changer's stack and a change never waits for a reader.
template <class U> struct SubscriberQueue : std::enable_shared_from_this<SubscriberQueue<U>> {
    explicit SubscriberQueue(boost::asio::any_io_executor executor)
        : executor(executor), wake(executor, boost::asio::steady_timer::time_point::max()) {}

    boost::asio::any_io_executor executor;
    boost::asio::steady_timer wake; // never expires; cancelled when an update arrives for a wait
    std::mutex mutex;
    std::deque<U> pending; // a slow reader's updates wait here; none is dropped
    bool waiting = false;  // a `next` is suspended on `wake`
    bool closed = false;   // the observable is gone: after `pending`, nothing more comes
    bool ended = false;    // the subscriber's handle is gone: nothing more is delivered
    std::function<void(const U&)> callback;
    bool drain_posted = false;

    // Called by the observable, from any thread.
    void deliver(const U& update) {
        std::lock_guard lock(mutex);
        if (ended)
            return;
        pending.push_back(update);
        schedule_locked();
    }
    void deliver(U&& update) {
        std::lock_guard lock(mutex);
        if (ended)
            return;
        pending.push_back(std::move(update));
        schedule_locked();
    }

    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        schedule_locked();
    }

    void schedule_locked() {
        if (callback) {
            if (drain_posted)
                return;
            drain_posted = true;
            boost::asio::post(executor, [weak = this->weak_from_this()] {
                if (auto self = weak.lock())
                    self->drain();
            });
            return;
        }
        if (!waiting)
            return;
        waiting = false;
        boost::asio::post(executor, [weak = this->weak_from_this()] {
            if (auto self = weak.lock())
                self->wake.cancel();
        });
    }

    // Runs on the subscriber's executor. The callback runs outside the lock, so it may change
    // the observable or end its own subscription.
    void drain() {
        for (;;) {
            std::optional<U> update;
            {
                std::lock_guard lock(mutex);
                if (ended || pending.empty()) {
                    drain_posted = false;
                    return;
                }
                update.emplace(std::move(pending.front()));
                pending.pop_front();
            }
            callback(*update);
        }
    }
};

// The subscribers of one observable. Expired ones are pruned on each change.
template <class U> class SubscriberSet {
  public:
    ~SubscriberSet() {
        for (auto& weak : queues_)
            if (auto queue = weak.lock())
                queue->close();
    }

    void add(const std::shared_ptr<SubscriberQueue<U>>& queue) { queues_.push_back(queue); }

    // Whether anyone still listens; forgets those who stopped.
    bool any() {
        std::erase_if(queues_, [](const auto& weak) { return weak.expired(); });
        return !queues_.empty();
    }

    void deliver(const U& update) {
        std::erase_if(queues_, [&](const std::weak_ptr<SubscriberQueue<U>>& weak) {
            auto queue = weak.lock();
            if (!queue)
                return true;
            queue->deliver(update);
            return false;
        });
    }

    // The last live subscriber takes the update itself: a large one (a sync answer's rooms) is
    // copied only for the others.
    void deliver(U&& update) {
        std::erase_if(queues_, [](const auto& weak) { return weak.expired(); });
        for (std::size_t i = 0; i < queues_.size(); ++i) {
            auto queue = queues_[i].lock();
            if (!queue)
                continue;
            if (i + 1 == queues_.size())
                queue->deliver(std::move(update));
            else
                queue->deliver(std::as_const(update));
        }
    }

  private:
    std::vector<std::weak_ptr<SubscriberQueue<U>>> queues_;
};

} // namespace detail

// A subscription read by awaiting: `next` returns the updates in the order they were made, and
// nothing once the observable is gone and every queued update was read. Destroying it ends the
// subscription. One reader at a time, on the executor it was made for (a single-threaded one:
// the worker's io_context or a strand).
template <class U> class UpdateStream {
  public:
    explicit UpdateStream(std::shared_ptr<detail::SubscriberQueue<U>> queue)
        : queue_(std::move(queue)) {}
    UpdateStream(UpdateStream&&) noexcept = default;
    UpdateStream& operator=(UpdateStream&& other) noexcept {
        end();
        queue_ = std::move(other.queue_);
        return *this;
    }
    UpdateStream(const UpdateStream&) = delete;
    UpdateStream& operator=(const UpdateStream&) = delete;
    ~UpdateStream() { end(); }

    // The next update if one is queued, without waiting.
    std::optional<U> try_next() {
        std::lock_guard lock(queue_->mutex);
        if (queue_->pending.empty())
            return std::nullopt;
        U update = std::move(queue_->pending.front());
        queue_->pending.pop_front();
        return update;
    }

    // Waits for the next update; nullopt once the observable is gone and nothing is queued.
    // A wait cancelled from outside (a cancellation slot, an awaitable operator) throws
    // operation_aborted and takes nothing from the queue, so the update that raced the
    // cancellation is still there for the next call.
    boost::asio::awaitable<std::optional<U>> next() {
        auto queue = queue_;
        for (;;) {
            {
                std::lock_guard lock(queue->mutex);
                if (!queue->pending.empty()) {
                    U update = std::move(queue->pending.front());
                    queue->pending.pop_front();
                    co_return update;
                }
                if (queue->closed)
                    co_return std::nullopt;
                queue->waiting = true;
            }
            boost::system::error_code ec;
            co_await queue->wake.async_wait(
                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            // A wake may also be a stale one from an update an earlier, cancelled call left
            // queued; the loop then looks again and waits on.
            auto cancellation = co_await boost::asio::this_coro::cancellation_state;
            if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
                std::lock_guard lock(queue->mutex);
                queue->waiting = false;
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
        }
    }

  private:
    void end() {
        if (!queue_)
            return;
        std::lock_guard lock(queue_->mutex);
        queue_->ended = true;
        queue_->pending.clear();
    }

    std::shared_ptr<detail::SubscriberQueue<U>> queue_;
};

// A subscription whose updates call a function on the subscriber's executor. Destroying it ends
// the subscription: no call starts after that, even for updates already queued.
class Subscription {
  public:
    Subscription() = default;
    template <class U>
    explicit Subscription(std::shared_ptr<detail::SubscriberQueue<U>> queue)
        : end_([queue = std::move(queue)] {
              std::lock_guard lock(queue->mutex);
              queue->ended = true;
              queue->pending.clear();
          }) {}
    Subscription(Subscription&& other) noexcept : end_(std::exchange(other.end_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept {
        reset();
        end_ = std::exchange(other.end_, {});
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        if (auto end = std::exchange(end_, {}))
            end();
    }

  private:
    std::function<void()> end_;
};

// A value whose changes its subscribers receive. A `set` to an equal value notifies nobody, so a
// state that is confirmed again does not wake every reader.
template <class T> class ObservableValue {
  public:
    explicit ObservableValue(T initial = T{}) : value_(std::move(initial)) {}
    ObservableValue(const ObservableValue&) = delete;
    ObservableValue& operator=(const ObservableValue&) = delete;

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(T value) {
        std::lock_guard lock(mutex_);
        if constexpr (std::equality_comparable<T>)
            if (value_ == value)
                return;
        value_ = std::move(value);
        subscribers_.deliver(value_);
    }

    // Later values, from the next `set` on; `get` gives the value to start from.
    UpdateStream<T> subscribe(boost::asio::any_io_executor executor) {
        auto queue = std::make_shared<detail::SubscriberQueue<T>>(executor);
        std::lock_guard lock(mutex_);
        subscribers_.add(queue);
        return UpdateStream<T>(queue);
    }

    Subscription subscribe(boost::asio::any_io_executor executor,
                           std::function<void(const T&)> callback) {
        auto queue = std::make_shared<detail::SubscriberQueue<T>>(executor);
        queue->callback = std::move(callback);
        std::lock_guard lock(mutex_);
        subscribers_.add(queue);
        return Subscription(queue);
    }

  private:
    mutable std::mutex mutex_;
    T value_;
    detail::SubscriberSet<T> subscribers_;
};

// Events without a current value (each sync's room updates, a session that ended): every
// subscriber receives each event published after it subscribed, in order.
template <class T> class Broadcaster {
  public:
    Broadcaster() = default;
    Broadcaster(const Broadcaster&) = delete;
    Broadcaster& operator=(const Broadcaster&) = delete;

    void publish(const T& event) {
        std::lock_guard lock(mutex_);
        subscribers_.deliver(event);
    }
    void publish(T&& event) {
        std::lock_guard lock(mutex_);
        subscribers_.deliver(std::move(event));
    }

    UpdateStream<T> subscribe(boost::asio::any_io_executor executor) {
        auto queue = std::make_shared<detail::SubscriberQueue<T>>(executor);
        std::lock_guard lock(mutex_);
        subscribers_.add(queue);
        return UpdateStream<T>(queue);
    }

    Subscription subscribe(boost::asio::any_io_executor executor,
                           std::function<void(const T&)> callback) {
        auto queue = std::make_shared<detail::SubscriberQueue<T>>(executor);
        queue->callback = std::move(callback);
        std::lock_guard lock(mutex_);
        subscribers_.add(queue);
        return Subscription(queue);
    }

  private:
    std::mutex mutex_;
    detail::SubscriberSet<T> subscribers_;
};

// A list whose subscribers receive its changes as diffs, in order. A subscriber starts from the
// snapshot taken under the same lock as its subscription, so no diff is missed or applied twice.
template <class T> class ObservableList {
  public:
    template <class Updates> struct Subscribed {
        std::vector<T> snapshot;
        Updates updates;
    };

    ObservableList() = default;
    ObservableList(const ObservableList&) = delete;
    ObservableList& operator=(const ObservableList&) = delete;

    std::vector<T> items() const {
        std::lock_guard lock(mutex_);
        return items_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    // What `reader` makes of the items, read in place under the list's lock; it must not change
    // the list.
    template <class Reader> auto read(Reader&& reader) const {
        std::lock_guard lock(mutex_);
        return std::forward<Reader>(reader)(std::as_const(items_));
    }

    void append(std::vector<T> values) {
        if (values.empty())
            return;
        change(list_diff::Append<T>{std::move(values)});
    }
    void push_back(T value) {
        std::vector<T> values;
        values.push_back(std::move(value));
        change(list_diff::Append<T>{std::move(values)});
    }
    void push_front(T value) { change(list_diff::PushFront<T>{std::move(value)}); }
    // Each of these returns false, and changes and notifies nothing, for an index past the end.
    bool insert(std::size_t index, T value) {
        return change(list_diff::Insert<T>{index, std::move(value)});
    }
    bool set(std::size_t index, T value) {
        return change(list_diff::Set<T>{index, std::move(value)});
    }
    bool remove(std::size_t index) { return change(list_diff::Remove{index}); }
    void truncate(std::size_t length) {
        std::lock_guard lock(mutex_);
        if (length >= items_.size())
            return;
        apply_and_deliver(list_diff::Truncate{length});
    }
    void reset(std::vector<T> values) { change(list_diff::Reset<T>{std::move(values)}); }
    void clear() {
        std::lock_guard lock(mutex_);
        if (items_.empty())
            return;
        apply_and_deliver(list_diff::Clear{});
    }

    Subscribed<UpdateStream<ListDiff<T>>> subscribe(boost::asio::any_io_executor executor) {
        auto queue = std::make_shared<detail::SubscriberQueue<ListDiff<T>>>(executor);
        std::lock_guard lock(mutex_);
        subscribers_.add(queue);
        return {items_, UpdateStream<ListDiff<T>>(queue)};
    }

    Subscribed<Subscription> subscribe(boost::asio::any_io_executor executor,
                                       std::function<void(const ListDiff<T>&)> callback) {
        auto queue = std::make_shared<detail::SubscriberQueue<ListDiff<T>>>(executor);
        queue->callback = std::move(callback);
        std::lock_guard lock(mutex_);
        subscribers_.add(queue);
        return {items_, Subscription(queue)};
    }

  private:
    bool change(ListDiff<T> diff) {
        std::lock_guard lock(mutex_);
        return apply_and_deliver(std::move(diff));
    }

    bool apply_and_deliver(ListDiff<T> diff) {
        // With nobody to hand the diff to, the list takes its values over rather than copying
        // them: a timeline's first thousands of items arrive this way.
        if (!subscribers_.any()) {
            if (auto* append = std::get_if<list_diff::Append<T>>(&diff)) {
                items_.insert(items_.end(), std::make_move_iterator(append->values.begin()),
                              std::make_move_iterator(append->values.end()));
                return true;
            }
            if (auto* reset = std::get_if<list_diff::Reset<T>>(&diff)) {
                items_ = std::move(reset->values);
                return true;
            }
        }
        if (!apply_list_diff(items_, diff))
            return false;
        subscribers_.deliver(diff);
        return true;
    }

    mutable std::mutex mutex_;
    std::vector<T> items_;
    detail::SubscriberSet<ListDiff<T>> subscribers_;
};

} // namespace pomeli::mx
