// The engine channel: the bounded one-to-one queue that is the only road between the UI thread
// and an account's worker. This header has no Asio in it so that the UI's many files can include
// it cheaply: it holds the shared state, both ends, the non-blocking operations (`try_send`,
// `try_recv`) and the poll steps the waiting operations are made of. The waiting operations
// (`send`, `recv`) are declared here and defined in "zidaru-zozado/channel_await.hpp", which
// engine code includes where it awaits them, together with the multi-source waits.
#pragma once

#include "matrix-domain/src/invariant.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor> class awaitable;
} // namespace boost::asio

namespace pomeli::engine {

// What a parked waker resumes. `wake` may be called from any thread; it only schedules the
// waiting operation to be polled again on its own executor and never polls it in place.
class WakeTarget {
  public:
    virtual ~WakeTarget() = default;
    virtual void wake() = 0;
};

// A handle for resuming a suspended operation. Cloning gives another handle to the same
// operation, waking consumes the handle, and destroying it without waking drops it. The channel
// never compares wakers: a parked one is always replaced by the newer one.
class Waker {
  public:
    Waker() = default;
    explicit Waker(std::shared_ptr<WakeTarget> target) : target_(std::move(target)) {}

    Waker clone() const { return Waker(target_); }
    void wake() && {
        auto target = std::move(target_);
        if (target)
            target->wake();
    }
    explicit operator bool() const { return target_ != nullptr; }

  private:
    std::shared_ptr<WakeTarget> target_;
};

// The outcome of one poll of an operation: nothing while it must wait, else its result.
template <typename R> using Poll = std::optional<R>;

// A mutex that remembers that a holder failed while holding it. A guard released while an
// exception unwinds through the locked section marks it poisoned; every later lock sees that.
class PoisonMutex {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept
            : mutex_(std::exchange(other.mutex_, nullptr)), exceptions_(other.exceptions_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() { unlock(); }

        // Releases early so that wakers are woken and messages destroyed outside the lock.
        void unlock() {
            if (!mutex_)
                return;
            if (std::uncaught_exceptions() > exceptions_)
                mutex_->poisoned_ = true;
            std::exchange(mutex_, nullptr)->mutex_.unlock();
        }

      private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex& mutex)
            : mutex_(&mutex), exceptions_(std::uncaught_exceptions()) {}

        PoisonMutex* mutex_;
        int exceptions_;
    };

    // Waits for the mutex. A poisoned mutex is a broken invariant and ends the program.
    Guard lock() {
        mutex_.lock();
        Guard guard(*this);
        check_poison();
        return guard;
    }

    // Never waits: nothing when another thread holds the mutex at this instant.
    std::optional<Guard> try_lock() {
        if (!mutex_.try_lock())
            return std::nullopt;
        Guard guard(*this);
        check_poison();
        return guard;
    }

  private:
    void check_poison() const {
        if (poisoned_)
            domain::fatal("channel state poisoned");
    }

    std::mutex mutex_;
    bool poisoned_ = false;
};

// A first-in first-out ring of messages. It owns no storage until the first push and grows by
// doubling, never past `limit` slots, since the channel never queues more than its capacity.
template <typename T> class RingQueue {
  public:
    RingQueue() = default;
    RingQueue(RingQueue&& other) noexcept
        : slots_(std::move(other.slots_)), head_(std::exchange(other.head_, 0)),
          size_(std::exchange(other.size_, 0)) {
        other.slots_.clear();
        other.slots_.shrink_to_fit();
    }
    RingQueue& operator=(RingQueue&& other) noexcept {
        if (this != &other) {
            clear();
            slots_ = std::move(other.slots_);
            head_ = std::exchange(other.head_, 0);
            size_ = std::exchange(other.size_, 0);
            other.slots_.clear();
            other.slots_.shrink_to_fit();
        }
        return *this;
    }
    RingQueue(const RingQueue&) = delete;
    RingQueue& operator=(const RingQueue&) = delete;
    ~RingQueue() { clear(); }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t storage() const { return slots_.size(); }

    void push_back(T&& message, std::size_t limit) {
        if (size_ == slots_.size())
            grow(limit);
        slots_[(head_ + size_) % slots_.size()].emplace(std::move(message));
        ++size_;
    }

    T pop_front() {
        auto& slot = slots_[head_];
        T message = std::move(*slot);
        slot.reset();
        head_ = (head_ + 1) % slots_.size();
        --size_;
        return message;
    }

    // Destroys the messages front to back; the storage stays.
    void clear() {
        while (size_ > 0) {
            slots_[head_].reset();
            head_ = (head_ + 1) % slots_.size();
            --size_;
        }
        head_ = 0;
    }

  private:
    void grow(std::size_t limit) {
        std::size_t want = slots_.empty() ? 1 : slots_.size() * 2;
        if (want > limit)
            want = limit;
        if (want <= slots_.size())
            want = slots_.size() + 1; // only when asked to hold more than the limit
        std::vector<std::optional<T>> larger(want);
        for (std::size_t i = 0; i < size_; ++i)
            larger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
        // The old slots now hold moved-from messages; they are destroyed with the old vector.
        slots_ = std::move(larger);
        head_ = 0;
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// The state of one channel, shared by its two ends and freed with the last of them. Every field
// is guarded by `mutex`.
template <typename T> struct ChannelShared {
    explicit ChannelShared(std::uint64_t capacity) : capacity(capacity), refill_mark(capacity) {}

    // A waiting sender is woken by a receive that leaves at most this many queued.
    Waker take_sender_waker_after_receive() {
        return queue.size() <= refill_mark ? std::move(sender_waker) : Waker();
    }

    PoisonMutex mutex;
    RingQueue<T> queue;
    std::uint64_t capacity;
    std::uint64_t refill_mark;
    Waker receiver_waker;
    Waker sender_waker;
    bool sender_alive = true;
    bool receiver_alive = true;
};

enum class TrySendReason : std::uint8_t { busy, full, closed };

// A message `try_send` did not queue, handed back untouched with the reason.
template <typename T> struct TrySendError {
    TrySendReason reason;
    T message;
};

enum class TryRecvError : std::uint8_t { busy, empty, closed };

// What `try_park` did: parked the waker, or left it because a message is queued, the channel
// has ended, or another thread held the lock at that instant.
enum class ParkOutcome : std::uint8_t { parked, queued, ended, busy };

// A message `send` could not queue because the receiving end is gone or closed.
template <typename T> struct SendError { T message; };

template <typename T> class ChannelSender;
template <typename T> class ChannelReceiver;

template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::uint64_t capacity);

template <typename T> class ChannelSender {
  public:
    using SendResult = std::expected<void, SendError<T>>;

    ChannelSender() = default;
    ChannelSender(ChannelSender&&) noexcept = default;
    ChannelSender& operator=(ChannelSender&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ChannelSender(const ChannelSender&) = delete;
    ChannelSender& operator=(const ChannelSender&) = delete;
    ~ChannelSender() { release(); }

    // Queues the message without ever waiting; on failure the very message comes back.
    // The receiver being gone or closed is tested before the queue being full.
    std::expected<void, TrySendError<T>> try_send(T message) {
        auto guard = shared_->mutex.try_lock();
        if (!guard)
            return std::unexpected(TrySendError<T>{TrySendReason::busy, std::move(message)});
        if (!shared_->receiver_alive)
            return std::unexpected(TrySendError<T>{TrySendReason::closed, std::move(message)});
        if (shared_->queue.size() >= shared_->capacity)
            return std::unexpected(TrySendError<T>{TrySendReason::full, std::move(message)});
        shared_->queue.push_back(std::move(message), queue_limit());
        auto receiver = std::move(shared_->receiver_waker);
        guard->unlock();
        std::move(receiver).wake();
        return {};
    }

    // Waits while the queue is full; fails with the message when the receiver is gone or
    // closed. Abandoning the wait drops the message. Defined in channel_await.hpp.
    boost::asio::awaitable<SendResult, boost::asio::any_io_executor> send(T message);

    // A send waiting for room is woken once a receive leaves at most `queued` messages rather
    // than at the first free slot, so that a sender on a thread of its own refills in one go
    // while the receiver is not taking, instead of contending with each of its receives for the
    // lock (a receiver that never waits answers busy then). The channel's end wakes it at once.
    void set_refill_mark(std::uint64_t queued) {
        auto guard = shared_->mutex.lock();
        shared_->refill_mark = queued;
    }

    std::uint64_t capacity() const { return shared_->capacity; }

    // True once the receiving end is gone or closed, whatever is still queued.
    bool is_closed() const {
        auto guard = shared_->mutex.lock();
        return !shared_->receiver_alive;
    }

    // One poll of a waiting send. `message` is the operation's own copy of the message: it is
    // emptied once queued or handed back, and a poll that finds it empty is a broken invariant.
    Poll<SendResult> poll_send(std::optional<T>& message, const Waker& waker) {
        auto guard = shared_->mutex.lock();
        if (!message)
            domain::fatal("send polled after completion");
        if (!shared_->receiver_alive) {
            auto dropped = std::move(shared_->sender_waker);
            guard.unlock();
            SendResult failed = std::unexpected(SendError<T>{std::move(*message)});
            message.reset();
            return failed;
        }
        if (shared_->queue.size() >= shared_->capacity) {
            // The superseded waker is dropped under the lock; only waking waits for unlock.
            shared_->sender_waker = waker.clone();
            return std::nullopt;
        }
        shared_->queue.push_back(std::move(*message), queue_limit());
        message.reset();
        auto dropped = std::move(shared_->sender_waker);
        auto receiver = std::move(shared_->receiver_waker);
        guard.unlock();
        std::move(receiver).wake();
        return SendResult{};
    }

    // Ends a send however it ended (completed or abandoned): empties the sender slot.
    void finish_send() {
        auto guard = shared_->mutex.lock();
        auto dropped = std::move(shared_->sender_waker);
        guard.unlock();
    }

    // The shared state, for tests that must hold the lock from another thread.
    const std::shared_ptr<ChannelShared<T>>& shared_state() const { return shared_; }

  private:
    friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::uint64_t);
    explicit ChannelSender(std::shared_ptr<ChannelShared<T>> shared) : shared_(std::move(shared)) {}

    std::size_t queue_limit() const { return static_cast<std::size_t>(shared_->capacity); }

    void release() {
        if (!shared_)
            return;
        {
            auto guard = shared_->mutex.lock();
            shared_->sender_alive = false;
            auto receiver = std::move(shared_->receiver_waker);
            guard.unlock();
            std::move(receiver).wake();
        }
        shared_.reset();
    }

    std::shared_ptr<ChannelShared<T>> shared_;
};

template <typename T> class ChannelReceiver {
  public:
    ChannelReceiver() = default;
    ChannelReceiver(ChannelReceiver&&) noexcept = default;
    ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
        if (this != &other) {
            release();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ChannelReceiver(const ChannelReceiver&) = delete;
    ChannelReceiver& operator=(const ChannelReceiver&) = delete;
    ~ChannelReceiver() { release(); }

    // Takes the oldest message without ever waiting. Queued messages are still delivered after
    // the sender is gone or the receiver closed; only an empty queue reports the end.
    std::expected<T, TryRecvError> try_recv() {
        auto guard = shared_->mutex.try_lock();
        if (!guard)
            return std::unexpected(TryRecvError::busy);
        if (!shared_->queue.empty()) {
            T message = shared_->queue.pop_front();
            auto sender = shared_->take_sender_waker_after_receive();
            guard->unlock();
            std::move(sender).wake();
            return message;
        }
        if (!shared_->sender_alive || !shared_->receiver_alive)
            return std::unexpected(TryRecvError::closed);
        return std::unexpected(TryRecvError::empty);
    }

    // Parks `waker` for the next message or the channel's end without ever waiting, so that a
    // thread that never awaits can sleep until there is something to take. Finding the queue
    // empty and parking happen under one lock, as a send's queuing and waking do: a message
    // sent after a park always wakes it, and one sent before is reported as queued.
    ParkOutcome try_park(const Waker& waker) {
        auto guard = shared_->mutex.try_lock();
        if (!guard)
            return ParkOutcome::busy;
        if (!shared_->queue.empty())
            return ParkOutcome::queued;
        if (!shared_->sender_alive || !shared_->receiver_alive)
            return ParkOutcome::ended;
        // The superseded waker is dropped under the lock; dropping only releases a reference.
        shared_->receiver_waker = waker.clone();
        return ParkOutcome::parked;
    }

    // Waits while the queue is empty; nothing once the queue is empty and the sender is gone
    // or the receiver closed. Defined in channel_await.hpp.
    boost::asio::awaitable<std::optional<T>, boost::asio::any_io_executor> recv();

    // Refuses every further message but keeps the queued ones for `recv` and `try_recv`.
    void close() {
        auto guard = shared_->mutex.lock();
        shared_->receiver_alive = false;
        auto sender = std::move(shared_->sender_waker);
        auto receiver = std::move(shared_->receiver_waker);
        guard.unlock();
        std::move(sender).wake();
        std::move(receiver).wake();
    }

    // One poll of a waiting receive: the oldest message, nothing once the channel has ended,
    // or no result (the waker parked) while it must wait.
    Poll<std::optional<T>> poll_recv(const Waker& waker) {
        auto guard = shared_->mutex.lock();
        if (!shared_->queue.empty()) {
            T message = shared_->queue.pop_front();
            auto dropped = std::move(shared_->receiver_waker);
            auto sender = shared_->take_sender_waker_after_receive();
            guard.unlock();
            std::move(sender).wake();
            return Poll<std::optional<T>>(std::in_place, std::move(message));
        }
        if (shared_->sender_alive && shared_->receiver_alive) {
            shared_->receiver_waker = waker.clone();
            return std::nullopt;
        }
        auto dropped = std::move(shared_->receiver_waker);
        guard.unlock();
        // Ready, with nothing: the channel has ended.
        return Poll<std::optional<T>>(std::in_place, std::nullopt);
    }

    // Ends a receive however it ended (completed or abandoned): empties the receiver slot.
    void finish_recv() {
        auto guard = shared_->mutex.lock();
        auto dropped = std::move(shared_->receiver_waker);
        guard.unlock();
    }

    // The shared state, for tests that must hold the lock from another thread.
    const std::shared_ptr<ChannelShared<T>>& shared_state() const { return shared_; }

  private:
    friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(std::uint64_t);
    explicit ChannelReceiver(std::shared_ptr<ChannelShared<T>> shared)
        : shared_(std::move(shared)) {}

    void release() {
        if (!shared_)
            return;
        {
            auto guard = shared_->mutex.lock();
            shared_->receiver_alive = false;
            auto sender = std::move(shared_->sender_waker);
            RingQueue<T> discarded = std::move(shared_->queue);
            guard.unlock();
            std::move(sender).wake();
            // `discarded` destroys its messages front to back here, outside the lock.
        }
        shared_.reset();
    }

    std::shared_ptr<ChannelShared<T>> shared_;
};

// Creates a channel that queues at most `capacity` messages; only the shared state is
// allocated until the first message is sent.
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::uint64_t capacity) {
    auto shared = std::make_shared<ChannelShared<T>>(capacity);
    return {ChannelSender<T>(shared), ChannelReceiver<T>(std::move(shared))};
}

} // namespace pomeli::engine
