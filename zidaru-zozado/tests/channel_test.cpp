// The engine channel between a real UI thread (plain try operations) and a worker thread running
// an io_context (awaited send and recv, multi-source waits).
#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/channel_await.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto patience = 10s; // bounds every wait so that a fault fails instead of hanging

// The worker thread: one io_context run on its own std::thread until the fixture ends.
class Worker {
  public:
    // The thread may call run() before this constructor returns. That works because `thread_` is
    // the last member: `io_` and `work_` are already built when it starts.
    Worker() : thread_([this] { io_.run(); }) {}
    ~Worker() {
        // Without dropping the work guard first, run() would not return even when idle, and the
        // join would wait forever.
        work_.reset();
        thread_.join();
    }

    // Runs a coroutine on the worker; the future carries its result or its exception.
    template <typename Factory> auto spawn(Factory factory) {
        // co_spawn is given the callable itself, not the awaitable it returns, so the lambda and
        // its captures stay alive as long as the coroutine runs. What it captures by reference
        // must still outlive the coroutine.
        return asio::co_spawn(io_, std::move(factory), asio::use_future);
    }

    asio::io_context& io() { return io_; }

  private:
    asio::io_context io_;
    // Keeps run() going while no coroutine has been spawned yet, and between one coroutine and the
    // next.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

// Holds a channel's lock on another thread, as a worker in the middle of an operation would.
class LockHolder {
  public:
    // Returns only once the other thread really holds the channel's lock, so a test can count on a
    // busy answer from its very next line.
    explicit LockHolder(PoisonMutex& mutex)
        : thread_([this, &mutex] {
              // The channel's lock is taken before `held_` is set. In the other order the
              // constructor could return while the lock was still free.
              auto guard = mutex.lock();
              std::unique_lock lock(m_);
              held_ = true;
              cv_.notify_all();
              // Waiting gives up `m_` but not `guard`, so the channel stays locked until the
              // destructor asks for the release.
              cv_.wait(lock, [this] { return release_; });
          }) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return held_; });
    }
    ~LockHolder() {
        {
            // The flag is set under `m_`, so it cannot slip in between the thread's check of
            // `release_` and its going to sleep, which would lose the notification.
            std::lock_guard lock(m_);
            release_ = true;
        }
        cv_.notify_all();
        // After the join the thread's `guard` is gone, so the channel's lock is free again as soon
        // as the holder's scope ends.
        thread_.join();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    bool release_ = false;
    // Declared last because the thread uses the mutex, the condition variable and both flags from
    // its first moment.
    std::thread thread_;
};

// Tells whether a waker sits in the receiver's slot. It reads under the channel's lock and gives
// the lock back on return, so a try operation that follows does not find it held by this check.
template <typename T> bool receiver_parked(const std::shared_ptr<ChannelShared<T>>& shared) {
    auto guard = shared->mutex.lock();
    return static_cast<bool>(shared->receiver_waker);
}

template <typename T> bool sender_parked(const std::shared_ptr<ChannelShared<T>>& shared) {
    auto guard = shared->mutex.lock();
    return static_cast<bool>(shared->sender_waker);
}

template <typename T> std::size_t queued(const std::shared_ptr<ChannelShared<T>>& shared) {
    auto guard = shared->mutex.lock();
    return shared->queue.size();
}

// Polls the condition every millisecond and gives up once `patience` has passed. The condition is
// tested before the clock, so one that already holds succeeds without a sleep.
template <typename Condition> bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Bounds the wait for a worker's result, so a coroutine that never ends fails the test with an
// exception. get() rethrows what the coroutine threw and uses up the future, so each future can be
// passed here once.
template <typename T> T ready(std::future<T>& future) {
    if (future.wait_for(patience) != std::future_status::ready)
        throw std::runtime_error("the worker never finished");
    return future.get();
}

using Message = std::unique_ptr<int>;

// A wake target that only counts, for the poll steps seen on their own.
class CountingTarget : public WakeTarget {
  public:
    // The counter is a plain int with no lock, so this target fits tests in which the wakes happen
    // on the test's own thread.
    void wake() override { ++wakes; }
    int wakes = 0;
};

// ---- The UI's try operations ----------------------------------------------------------------

TEST(ChannelTry, CapacityOneRefusesASecondMessageUntilTheFirstIsTaken) {
    auto [sender, receiver] = make_channel<Message>(1);
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(1)));

    auto second = std::make_unique<int>(2);
    // The address is noted before the move. Finding the same address in the error shows that the
    // refused object itself was handed back, not a new one with an equal value.
    int* second_address = second.get();
    auto refused = sender.try_send(std::move(second));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, TrySendReason::full);
    EXPECT_EQ(refused.error().message.get(), second_address) << "the very message comes back";

    auto first = receiver.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(**first, 1);
    // The refused message is moved out of the error and sent again, so a caller can retry without
    // building it anew.
    ASSERT_TRUE(sender.try_send(std::move(refused.error().message)));
    EXPECT_EQ(*receiver.try_recv().value(), 2);
    // The sender is still alive and nothing was closed, so a drained queue reads as empty and not
    // as closed.
    EXPECT_EQ(receiver.try_recv().error(), TryRecvError::empty);
}

TEST(ChannelTry, AHeldLockAnswersBusyWithoutWaiting) {
    auto [sender, receiver] = make_channel<Message>(8);
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(1)));
    {
        // The inner block limits how long the lock is held: the holder's destructor has released
        // it before the receive after the block, which must succeed.
        LockHolder holder(sender.shared_state()->mutex);
        auto message = std::make_unique<int>(2);
        int* address = message.get();
        auto refused = sender.try_send(std::move(message));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().reason, TrySendReason::busy);
        EXPECT_EQ(refused.error().message.get(), address);
        EXPECT_EQ(receiver.try_recv().error(), TryRecvError::busy);
    }
    EXPECT_EQ(*receiver.try_recv().value(), 1) << "a busy answer took nothing";
}

TEST(ChannelTry, ClosedIsReportedBeforeFull) {
    auto [sender, receiver] = make_channel<Message>(2);
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(1)));
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(2)));
    // The queue is full at 2 of 2 when it is closed, so both reasons for a refusal apply at once
    // and the test fixes which one is given.
    receiver.close();
    auto refused = sender.try_send(std::make_unique<int>(3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, TrySendReason::closed);
    EXPECT_EQ(*refused.error().message, 3);
}

TEST(ChannelTry, CloseKeepsTheQueuedMessagesInOrderThenReportsTheEnd) {
    auto [sender, receiver] = make_channel<Message>(8);
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(sender.try_send(std::make_unique<int>(i)));
    receiver.close();
    EXPECT_TRUE(sender.is_closed()) << "closed even while messages remain queued";
    // Closing from the receiving side stops new sends but not the draining: 1, 2 and 3 still come
    // out, and only the fourth receive reports the end.
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(*receiver.try_recv().value(), i);
    EXPECT_EQ(receiver.try_recv().error(), TryRecvError::closed)
        << "closed although the sender is still alive";
}

TEST(ChannelTry, AGoneSenderLeavesTheQueuedMessagesThenClosed) {
    auto [sender, receiver] = make_channel<Message>(8);
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(1)));
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(2)));
    { auto gone = std::move(sender); }
    // `gone` took over the sender and was destroyed at its closing brace, which ends the sending
    // side early. The structured binding left behind is moved from.
    EXPECT_EQ(*receiver.try_recv().value(), 1);
    EXPECT_EQ(*receiver.try_recv().value(), 2);
    EXPECT_EQ(receiver.try_recv().error(), TryRecvError::closed);
}

TEST(ChannelTry, AGoneReceiverClosesTheSenderAndDiscardsTheQueue) {
    auto [sender, receiver] = make_channel<std::shared_ptr<int>>(4);
    auto token = std::make_shared<int>(1);
    // The token is moved into the channel, so the queued message holds the only strong reference.
    // The weak pointer expires exactly when that message is destroyed.
    std::weak_ptr<int> watch = token;
    ASSERT_TRUE(sender.try_send(std::move(token)));
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(watch.expired()) << "queued messages are destroyed with the receiver";
    EXPECT_TRUE(sender.is_closed());
    EXPECT_EQ(sender.try_send(std::make_shared<int>(2)).error().reason, TrySendReason::closed);
    // The state is still reachable through the sender, which shares it. The queue is read without
    // the lock, as no other thread is involved here.
    EXPECT_EQ(sender.shared_state()->queue.storage(), 0u) << "the storage went with the queue";
}

// A message that, when destroyed, records whether the channel's lock was free at that moment.
struct LockProbe {
    PoisonMutex* mutex = nullptr;
    std::shared_ptr<std::vector<bool>> seen_free;

    LockProbe(PoisonMutex* mutex, std::shared_ptr<std::vector<bool>> seen_free)
        : mutex(mutex), seen_free(std::move(seen_free)) {}
    // Clearing the source's mutex pointer makes the moved-from shell silent. However many moves a
    // probe goes through, only its last holder records anything.
    LockProbe(LockProbe&& other) noexcept
        : mutex(std::exchange(other.mutex, nullptr)), seen_free(std::move(other.seen_free)) {}
    // With assignment deleted, the queue can only place a probe by constructing it, so no live
    // probe is overwritten.
    LockProbe& operator=(LockProbe&&) = delete;
    ~LockProbe() {
        if (mutex)
            seen_free->push_back(mutex->try_lock().has_value());
    }
};

TEST(ChannelTry, DiscardedMessagesAreDestroyedOutsideTheLock) {
    auto [sender, receiver] = make_channel<LockProbe>(4);
    auto seen_free = std::make_shared<std::vector<bool>>();
    auto* mutex = &sender.shared_state()->mutex;
    ASSERT_TRUE(sender.try_send(LockProbe(mutex, seen_free)));
    ASSERT_TRUE(sender.try_send(LockProbe(mutex, seen_free)));
    { auto gone = std::move(receiver); }
    // Two entries mean that each queued probe recorded once, and both being true means that the
    // lock was free both times. A destruction under the lock would show up as false.
    EXPECT_EQ(*seen_free, (std::vector<bool>{true, true}));
}

TEST(ChannelTry, StorageIsMadeOnTheFirstSendAndNeverOutgrowsTheCapacity) {
    auto [sender, receiver] = make_channel<Message>(6);
    const auto& shared = sender.shared_state();
    // A new channel has reserved nothing, even though its capacity is 6.
    EXPECT_EQ(shared->queue.storage(), 0u);
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(0)));
    EXPECT_GE(shared->queue.storage(), 1u);

    // Wrap around the ring while it grows: order must hold throughout.
    int next_in = 1, next_out = 0;
    // `next_in` moves on only after an accepted send, so a refused number is offered again next
    // round. Round 0 adds 1 to 5 beside the queued 0 and takes 0 out; round 1 adds 6 and takes 1
    // and 2. At most 5 of the 6 are taken per round, so the queue never runs empty and its start
    // keeps moving through the ring.
    for (int round = 0; round < 20; ++round) {
        while (sender.try_send(std::make_unique<int>(next_in)))
            ++next_in;
        for (int k = 0; k < 1 + round % 5; ++k)
            ASSERT_EQ(*receiver.try_recv().value(), next_out++);
    }
    EXPECT_EQ(shared->queue.storage(), 6u);
}

TEST(ChannelTry, AMoveOnlyMessageTravelsWithoutCopies) {
    struct MoveOnly {
        explicit MoveOnly(int value) : value(value) {}
        MoveOnly(MoveOnly&&) = default;
        MoveOnly& operator=(MoveOnly&&) = default;
        // With the copy deleted, a copy anywhere on the path through the channel would fail to
        // compile, so building this test is already part of the check.
        MoveOnly(const MoveOnly&) = delete;
        int value;
    };
    auto [sender, receiver] = make_channel<MoveOnly>(1);
    ASSERT_TRUE(sender.try_send(MoveOnly(7)));
    EXPECT_EQ(receiver.try_recv().value().value, 7);
}

// ---- Poll steps on their own -------------------------------------------------------------------

TEST(ChannelPoll, ASecondParkReplacesTheFirstWaker) {
    auto [sender, receiver] = make_channel<Message>(2);
    auto first = std::make_shared<CountingTarget>();
    auto second = std::make_shared<CountingTarget>();
    // An empty result means that nothing could be received and the waker was left in the
    // receiver's slot. There is one such slot, so the second poll takes the place of the first.
    EXPECT_FALSE(receiver.poll_recv(Waker(first)));
    EXPECT_FALSE(receiver.poll_recv(Waker(second)));
    EXPECT_EQ(first.use_count(), 1) << "the superseded waker was dropped, not kept";
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(1)));
    EXPECT_EQ(first->wakes, 0);
    EXPECT_EQ(second->wakes, 1);
    // The count is back to the test's own reference, so the slot does not keep the target alive
    // after the wake.
    EXPECT_EQ(second.use_count(), 1) << "waking consumed the parked waker";
}

TEST(ChannelPoll, EveryTransitionWakesTheOtherSide) {
    struct Case {
        const char* name;
        bool sender_side; // true: a send parked on a full queue; false: a receive on an empty one
        // A plain function pointer is enough because the lambdas below capture nothing. Their
        // `auto&` parameters take the sender and receiver types when they are converted to it.
        void (*act)(ChannelSender<Message>&, ChannelReceiver<Message>&);
    };
    const Case cases[] = {
        {"try_send wakes a receive", false,
         [](auto& s, auto&) { ASSERT_TRUE(s.try_send(std::make_unique<int>(2))); }},
        {"a gone sender wakes a receive", false, [](auto& s, auto&) { auto gone = std::move(s); }},
        {"close wakes a receive", false, [](auto&, auto& r) { r.close(); }},
        {"try_recv wakes a send", true, [](auto&, auto& r) { ASSERT_TRUE(r.try_recv()); }},
        {"close wakes a send", true, [](auto&, auto& r) { r.close(); }},
        {"a gone receiver wakes a send", true, [](auto&, auto& r) { auto gone = std::move(r); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = make_channel<Message>(1);
        // Taken before the action runs, because some actions move the sender or the receiver away,
        // and the slots must still be readable afterwards.
        auto shared = sender.shared_state();
        auto target = std::make_shared<CountingTarget>();
        if (c.sender_side) {
            // One message fills the capacity of one, so the poll below has to wait for room.
            ASSERT_TRUE(sender.try_send(std::make_unique<int>(1)));
            // poll_send works on an optional owned by the caller: it takes the message out when
            // the send completes and leaves it in place while the send has to wait.
            std::optional<Message> message(std::make_unique<int>(9));
            EXPECT_FALSE(sender.poll_send(message, Waker(target)));
            EXPECT_TRUE(message) << "a waiting send keeps its message";
        } else {
            EXPECT_FALSE(receiver.poll_recv(Waker(target)));
        }
        c.act(sender, receiver);
        // Exactly one wake is expected, so an action that woke the same waiter twice would fail as
        // well.
        EXPECT_EQ(target->wakes, 1);
        auto guard = shared->mutex.lock();
        EXPECT_FALSE(shared->sender_waker || shared->receiver_waker);
    }
}

// A sender with a refill mark is woken only once the receiver has taken the queue down to it,
// by either kind of receive; the end of the channel still wakes it at once.
TEST(ChannelPoll, ARefillMarkHoldsTheWakeUntilTheQueueIsDownToIt) {
    const struct {
        const char* name;
        bool awaited; // the receives are polls, as an awaiting receive makes them
    } cases[] = {{"try_recv", false}, {"poll_recv", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = make_channel<Message>(4);
        // With capacity 4 and a mark of 2, the first receive leaves 3 queued, which is above the
        // mark, and the waiting send sleeps on. The second leaves 2 and wakes it.
        sender.set_refill_mark(2);
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(sender.try_send(std::make_unique<int>(i)));
        auto target = std::make_shared<CountingTarget>();
        std::optional<Message> message(std::make_unique<int>(9));
        EXPECT_FALSE(sender.poll_send(message, Waker(target)));
        auto other = std::make_shared<CountingTarget>();
        // Both kinds of receive find a message queued, so the polled one completes at once.
        // `other` only fills the waker argument.
        const auto take = [&] {
            if (c.awaited)
                ASSERT_TRUE(receiver.poll_recv(Waker(other)));
            else
                ASSERT_TRUE(receiver.try_recv());
        };
        take();
        EXPECT_EQ(target->wakes, 0) << "three still queued";
        take();
        EXPECT_EQ(target->wakes, 1);
    }
    // Here the mark is 0 and one message stays queued, so the queue has not come down to the mark
    // when the channel is closed. The wake must come from the close alone.
    auto [sender, receiver] = make_channel<Message>(1);
    sender.set_refill_mark(0);
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(1)));
    auto target = std::make_shared<CountingTarget>();
    std::optional<Message> message(std::make_unique<int>(9));
    EXPECT_FALSE(sender.poll_send(message, Waker(target)));
    receiver.close();
    EXPECT_EQ(target->wakes, 1);
}

// Walks one receiver through the four answers of try_park: busy while another thread holds the
// lock, queued while a message is there, parked on an empty open channel, and ended once the
// sender is gone and the queue is empty. The wake count runs on through the test, so the second
// wake reads as 2.
TEST(ChannelPark, AParkWaitsOnlyOnAnEmptyOpenChannelAndTheNextSendWakesIt) {
    auto [sender, receiver] = make_channel<Message>(2);
    auto shared = receiver.shared_state();
    auto target = std::make_shared<CountingTarget>();
    {
        LockHolder holder(shared->mutex);
        EXPECT_EQ(receiver.try_park(Waker(target)), ParkOutcome::busy);
    }
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(1)));
    EXPECT_EQ(receiver.try_park(Waker(target)), ParkOutcome::queued);
    EXPECT_FALSE(receiver_parked(shared)) << "nothing waits while a message is there to take";
    ASSERT_TRUE(receiver.try_recv());
    // A fresh waker is passed on each call, since a wake uses up the one that was parked.
    EXPECT_EQ(receiver.try_park(Waker(target)), ParkOutcome::parked);
    EXPECT_EQ(target->wakes, 0);
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(2)));
    EXPECT_EQ(target->wakes, 1);
    EXPECT_FALSE(receiver_parked(shared)) << "waking consumed the parked waker";
    ASSERT_TRUE(receiver.try_recv());
    EXPECT_EQ(receiver.try_park(Waker(target)), ParkOutcome::parked);
    { auto gone = std::move(sender); }
    EXPECT_EQ(target->wakes, 2) << "the sender's end wakes a parked receiver";
    EXPECT_EQ(receiver.try_park(Waker(target)), ParkOutcome::ended);
}

// A thread that drains, parks and sleeps until woken, against a sender that sends at its own
// pace: every message arrives although each may land between finding the queue empty and
// parking.
TEST(ChannelPark, ASleeperThatParksAfterDrainingMissesNoMessage) {
    // Remembers the ring in a flag, so a wake that comes before the sleeper waits is not lost. The
    // mutex covers the flag, as the producer's thread sets it and the test's thread reads it.
    class Bell : public WakeTarget {
      public:
        void wake() override {
            std::lock_guard lock(mutex);
            rung = true;
            cv.notify_all();
        }
        std::mutex mutex;
        std::condition_variable cv;
        bool rung = false;
    };
    constexpr int total = 20000;
    // Four places for 20,000 messages make the producer run into a full queue and the sleeper into
    // an empty one again and again, which is where a wake could get lost.
    auto [sender, receiver] = make_channel<int>(4);
    // The sender is moved into the thread's own callable, so it is destroyed when the producer
    // finishes. That is what ends the loop below, before the join.
    std::thread producer([&, tx = std::move(sender)]() mutable {
        for (int i = 0; i < total; ++i)
            while (!tx.try_send(int{i}))
                std::this_thread::yield();
    });
    auto bell = std::make_shared<Bell>();
    int received = 0;
    bool ended = false;
    while (!ended) {
        // This loop stops on any error, a busy lock included, so leaving it does not prove that
        // the queue is empty. The outcome of try_park decides that.
        while (auto message = receiver.try_recv()) {
            EXPECT_EQ(*message, received);
            ++received;
        }
        std::unique_lock lock(bell->mutex);
        // Cleared before parking, not after. Once parked, a message may ring at any moment, and
        // clearing the flag then would wipe out that ring and leave the thread asleep beside a
        // queued message.
        bell->rung = false;
        // The bell's lock is let go before the channel is touched, so the producer can ring while
        // this thread is still parking.
        lock.unlock();
        const ParkOutcome outcome = receiver.try_park(Waker(bell));
        ended = outcome == ParkOutcome::ended;
        // Busy and queued both mean that no waker was left behind, so sleeping now could last
        // forever. The loop drains and tries again instead.
        if (outcome != ParkOutcome::parked)
            continue;
        lock.lock();
        // The predicate is checked before sleeping, so a ring between try_park and this line is
        // seen at once.
        ASSERT_TRUE(bell->cv.wait_for(lock, patience, [&] { return bell->rung; }))
            << "a message was sent and nobody woke the sleeper, after " << received;
    }
    producer.join();
    EXPECT_EQ(received, total);
}

TEST(ChannelPollDeathTest, ASendPolledAfterCompletionEndsTheProgram) {
    auto [sender, receiver] = make_channel<Message>(1);
    std::optional<Message> message(std::make_unique<int>(1));
    // There is room, so the first poll completes straight away and the empty waker is never
    // needed.
    ASSERT_TRUE(sender.poll_send(message, Waker()));
    // The statement runs in a child process, so the test program itself goes on. The text is
    // matched against what the child wrote to its error output.
    EXPECT_DEATH((void)sender.poll_send(message, Waker()), "send polled after completion");
}

// A message whose move throws on demand, to fail inside the locked section.
struct Fragile {
    explicit Fragile(bool explode) : explode(explode) {}
    // The flag travels with the object, so a Fragile(true) can be constructed but throws at its
    // first move.
    Fragile(Fragile&& other) : explode(other.explode) {
        if (explode)
            throw std::runtime_error("move failed");
    }
    Fragile& operator=(Fragile&&) = delete;
    bool explode;
};

TEST(ChannelPollDeathTest, AFailureUnderTheLockPoisonsEveryLaterOperation) {
    // Builds a channel whose lock was left by an exception. Each call stands inside EXPECT_DEATH
    // and so runs only in the child process: merely destroying such a channel ends the program, as
    // the last case expects.
    auto poisoned = [] {
        auto channel =
            std::make_unique<std::pair<ChannelSender<Fragile>, ChannelReceiver<Fragile>>>(
                make_channel<Fragile>(4));
        // The exception still reaches the caller and is swallowed here. The poisoning shows only
        // in the operations that follow.
        try {
            (void)channel->first.try_send(Fragile(true));
        } catch (const std::runtime_error&) {
        }
        return channel;
    };
    EXPECT_DEATH((void)poisoned()->second.try_recv(), "channel state poisoned");
    EXPECT_DEATH((void)poisoned()->first.try_send(Fragile(false)), "channel state poisoned");
    EXPECT_DEATH((void)poisoned()->first.is_closed(), "channel state poisoned");
    EXPECT_DEATH(poisoned()->second.close(), "channel state poisoned");
    EXPECT_DEATH(poisoned().reset(), "channel state poisoned");
}

// ---- Awaited operations between the UI and a worker ------------------------------------------

TEST(ChannelAwait, AWaitingReceiveWakesForAMessageAndForTheEnd) {
    Worker worker;
    auto [sender, receiver] = make_channel<Message>(8);
    auto got = worker.spawn(
        [&]() -> asio::awaitable<std::optional<Message>> { co_return co_await receiver.recv(); });
    // Waits until the coroutine is really parked. A message sent earlier could be taken at the
    // first look, and the test would pass without any wake.
    ASSERT_TRUE(eventually([&] { return receiver_parked(sender.shared_state()); }));
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(5)));
    EXPECT_EQ(*ready(got).value(), 5);

    auto end = worker.spawn(
        [&]() -> asio::awaitable<std::optional<Message>> { co_return co_await receiver.recv(); });
    ASSERT_TRUE(eventually([&] { return receiver_parked(receiver.shared_state()); }));
    { auto gone = std::move(sender); }
    EXPECT_FALSE(ready(end)) << "a gone sender ends a waiting receive with nothing";
    EXPECT_FALSE(receiver_parked(receiver.shared_state()));
}

TEST(ChannelAwait, AWaitingSendWakesForRoom) {
    Worker worker;
    auto [sender, receiver] = make_channel<Message>(1);
    // Fills the only place, so the send spawned next cannot complete until something is received.
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(1)));
    auto sent = worker.spawn([&]() -> asio::awaitable<bool> {
        auto result = co_await sender.send(std::make_unique<int>(2));
        co_return result.has_value();
    });
    ASSERT_TRUE(eventually([&] { return sender_parked(sender.shared_state()); }));
    EXPECT_EQ(*receiver.try_recv().value(), 1);
    // The second message enters the queue only when the worker has resumed the send, so the result
    // is awaited before the receive that expects 2.
    EXPECT_TRUE(ready(sent));
    EXPECT_EQ(*receiver.try_recv().value(), 2);
    EXPECT_FALSE(sender_parked(sender.shared_state())) << "a finished send leaves no waker";
}

TEST(ChannelAwait, AGoneReceiverFailsAWaitingSendWithItsMessage) {
    Worker worker;
    auto [sender, receiver] = make_channel<Message>(1);
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(1)));
    auto message = std::make_unique<int>(2);
    int* address = message.get();
    auto sent = worker.spawn([&]() -> asio::awaitable<int*> {
        auto result = co_await sender.send(std::move(message));
        // The message dies with the coroutine, so the returned pointer is good only for comparing
        // addresses and is never followed. A send that succeeded would return null and fail the
        // comparison.
        co_return result ? nullptr : result.error().message.get();
    });
    ASSERT_TRUE(eventually([&] { return sender_parked(sender.shared_state()); }));
    { auto gone = std::move(receiver); }
    EXPECT_EQ(ready(sent), address);
}

TEST(ChannelAwait, AfterCloseReceiveTakesTheQueueThenNothing) {
    Worker worker;
    auto [sender, receiver] = make_channel<Message>(4);
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(1)));
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(2)));
    auto drained = worker.spawn([&]() -> asio::awaitable<std::vector<int>> {
        receiver.close();
        std::vector<int> seen;
        // The loop takes 1 and 2 and stops at the first empty result, which comes once the closed
        // channel has been drained.
        while (auto message = co_await receiver.recv())
            seen.push_back(**message);
        auto refused = co_await sender.send(std::make_unique<int>(3));
        // A refused send adds the number it got back, 3, while an accepted one would add 0, so the
        // expected {1, 2, 3} covers the drain and the refusal together.
        seen.push_back(refused ? 0 : *refused.error().message);
        co_return seen;
    });
    EXPECT_EQ(ready(drained), (std::vector<int>{1, 2, 3}));
}

TEST(ChannelAwait, AnAbandonedSendLeavesTheQueueUnchangedAndDropsItsMessage) {
    Worker worker;
    auto [sender, receiver] = make_channel<std::shared_ptr<int>>(1);
    ASSERT_TRUE(sender.try_send(std::make_shared<int>(1)));
    auto token = std::make_shared<int>(2);
    std::weak_ptr<int> watch = token;
    auto outcome = worker.spawn([&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer give_up(co_await asio::this_coro::executor, 50ms);
        // The channel is full and nobody receives, so only the timer can finish. The operator then
        // cancels the send and resumes after both sides have ended, which is why the slot and the
        // queue can be checked right after the result.
        auto winner =
            co_await (sender.send(std::move(token)) || give_up.async_wait(asio::use_awaitable));
        co_return winner.index();
    });
    EXPECT_EQ(ready(outcome), 1u) << "the timer won";
    EXPECT_TRUE(watch.expired()) << "the abandoned message was dropped";
    EXPECT_FALSE(sender_parked(sender.shared_state()));
    EXPECT_EQ(queued(sender.shared_state()), 1u);
    // Taking the queued message makes room. If the abandoned send had left anything behind, its
    // message could now turn up, so the receive that follows must find the queue empty.
    EXPECT_EQ(*receiver.try_recv().value(), 1);
    EXPECT_EQ(receiver.try_recv().error(), TryRecvError::empty) << "never queued later";
}

TEST(ChannelAwait, AnAbandonedReceiveEmptiesItsSlotAndTakesNothing) {
    Worker worker;
    auto [sender, receiver] = make_channel<Message>(2);
    auto outcome = worker.spawn([&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer give_up(co_await asio::this_coro::executor, 20ms);
        auto winner = co_await (receiver.recv() || give_up.async_wait(asio::use_awaitable));
        co_return winner.index();
    });
    EXPECT_EQ(ready(outcome), 1u);
    EXPECT_FALSE(receiver_parked(receiver.shared_state()));
    // Sent after the receive was given up: the message has to stay in the queue for the next
    // receive instead of going to the abandoned one.
    ASSERT_TRUE(sender.try_send(std::make_unique<int>(4)));
    EXPECT_EQ(*receiver.try_recv().value(), 4);
}

TEST(ChannelAwait, AReceiveThatLosesARaceNeverTakesAMessage) {
    Worker worker;
    auto [sender, receiver] = make_channel<int>(1);
    constexpr int rounds = 2000;
    auto counted = worker.spawn([&]() -> asio::awaitable<int> {
        int delivered = 0;
        for (int i = 0; i < rounds; ++i) {
            // With capacity one, this send also checks the round before: a message left over would
            // make it fail, and the -1 would fail the test.
            if (!sender.try_send(i))
                co_return -1;
            // A message is queued and the other side completes at once; whichever wins, the
            // message is either handed to the receive or still queued. Both operand orders.
            std::optional<int> got;
            // Alternating the operands lets each side be started first in half of the rounds. The
            // receive's result moves with it, from alternative 1 to alternative 0.
            if (i % 2 == 0) {
                auto winner = co_await (asio::post(asio::use_awaitable) || receiver.recv());
                if (winner.index() == 1)
                    got = std::get<1>(winner);
            } else {
                auto winner = co_await (receiver.recv() || asio::post(asio::use_awaitable));
                if (winner.index() == 0)
                    got = std::get<0>(winner);
            }
            // If the receive did not win, the message must still be queued. A receive that took it
            // and then lost the race would leave nothing here, and the round would not be counted.
            if (!got) {
                if (auto queued = receiver.try_recv())
                    got = *queued;
            }
            // Compares with this round's number, so a late message from another round does not
            // count. All 2000 rounds must match.
            if (got == i)
                ++delivered;
        }
        co_return delivered;
    });
    EXPECT_EQ(ready(counted), rounds);
}

TEST(ChannelAwait, ManyMessagesBothWaysArriveInOrder) {
    Worker worker;
    auto [requests, requests_in] = make_channel<int>(8);
    // Replies have less room than requests, so the echo often has to wait in its send until this
    // thread takes a reply.
    auto [replies_out, replies] = make_channel<int>(2);
    constexpr int count = 20000;
    auto echo = worker.spawn([&]() -> asio::awaitable<bool> {
        while (auto request = co_await requests_in.recv())
            if (!co_await replies_out.send(*request * 2))
                co_return false;
        co_return true;
    });
    int sent = 0, expected = 0;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // This thread never blocks on either side. If it waited for room for a request while the
    // replies were full, it and the echo would wait for each other.
    while (expected < count && std::chrono::steady_clock::now() < deadline) {
        if (sent < count && requests.try_send(sent))
            ++sent;
        if (auto reply = replies.try_recv()) {
            // Replies come back doubled and in order, so the n-th one, counted from 0, must be 2n;
            // a lost, repeated or swapped message shows at once.
            ASSERT_EQ(*reply, expected * 2);
            ++expected;
        }
    }
    EXPECT_EQ(expected, count);
    { auto done = std::move(requests); }
    EXPECT_TRUE(ready(echo));
}

TEST(ChannelAwait, AContextShutDownWithAParkedReceiveLeavesTheUiSafe) {
    auto [sender, receiver] = make_channel<Message>(2);
    {
        asio::io_context io;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { (void)co_await receiver.recv(); }, asio::detached);
        // No worker here: the context runs on the test's own thread, just long enough for the
        // receive to park, and is then destroyed with the coroutine still suspended.
        io.run_for(20ms);
        EXPECT_TRUE(receiver_parked(receiver.shared_state()));
    }
    // Destroying the context also destroys the suspended coroutine, while the channel lives on
    // outside the block. A waker left in the slot would point at a context that no longer exists.
    EXPECT_FALSE(receiver_parked(receiver.shared_state())) << "the shutdown emptied the slot";
    EXPECT_TRUE(sender.try_send(std::make_unique<int>(1))) << "and no wake reaches a dead context";
}

// ---- Multi-source waits -----------------------------------------------------------------------

TEST(FirstReady, EverySourceThatIsReadyGetsItsTurn) {
    Worker worker;
    auto [a_in, a] = make_channel<int>(64);
    auto [b_in, b] = make_channel<int>(64);
    // Each channel holds as many messages as there are waits, so neither runs dry even if it won
    // every time. Seeing both winners therefore shows that the choice is shared and not always the
    // first source.
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(a_in.try_send(i));
        ASSERT_TRUE(b_in.try_send(i));
    }
    auto winners = worker.spawn([&]() -> asio::awaitable<std::set<std::size_t>> {
        RecvSource<int> first(a), second(b);
        std::set<std::size_t> seen;
        for (int i = 0; i < 64; ++i)
            seen.insert((co_await first_ready(first, second)).index());
        co_return seen;
    });
    // Sources are numbered from 1 in argument order. 0 is kept for a wait in which no source has
    // anything left to give.
    EXPECT_EQ(ready(winners), (std::set<std::size_t>{1, 2}));
}

// A source that is ready with a value, has ended, or waits forever, as the test says.
struct FixedSource {
    using value_type = int;
    enum class Kind { ready, ended, waiting } kind;
    int value = 0;
    // Counts the abandon() calls, so a test can check that the wait let go of the source.
    int abandoned = 0;
    // Ignores the waker, so a source in the waiting state never wakes anyone and another source
    // has to end the wait.
    SourcePoll<int> poll(const Waker&) {
        switch (kind) {
        case Kind::ready:
            return Ready<int>{value};
        case Kind::ended:
            return Ended{};
        default:
            return Pending{};
        }
    }
    void abandon() { ++abandoned; }
};

TEST(FirstReady, EndedAndSwitchedOffSourcesAreSkipped) {
    Worker worker;
    using Kind = FixedSource::Kind;
    struct Case {
        const char* name;
        Kind first, second;
        // One flag per source, in argument order. A source whose flag is false must not win even
        // when it is ready.
        std::array<bool, 2> enabled;
        // The index of the expected winner, or 0 when each source has ended or is switched off.
        std::size_t want;
    };
    const Case cases[] = {
        {"ended source skipped", Kind::ended, Kind::ready, {true, true}, 2},
        {"switched-off source skipped", Kind::ready, Kind::ready, {false, true}, 2},
        {"all ended", Kind::ended, Kind::ended, {true, true}, 0},
        {"ended and off", Kind::ended, Kind::ready, {true, false}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedSource first{c.first, 1}, second{c.second, 2};
        auto result = worker.spawn([&]() -> asio::awaitable<std::size_t> {
            co_return (co_await first_ready(c.enabled, first, second)).index();
        });
        EXPECT_EQ(ready(result), c.want);
        // Both sources are let go exactly once per wait, whether they won, had ended or were
        // switched off.
        EXPECT_EQ(first.abandoned, 1);
        EXPECT_EQ(second.abandoned, 1);
    }
}

TEST(FirstReady, ALosingOrCancelledReceiveLeavesNoWakerAndTakesNothing) {
    Worker worker;
    auto [sender, receiver] = make_channel<int>(4);
    auto result = worker.spawn([&]() -> asio::awaitable<std::vector<bool>> {
        RecvSource<int> requests(receiver);
        FixedSource other{FixedSource::Kind::waiting};
        // The first tick is due at once and the next an hour later, so the interval decides the
        // first wait and no other.
        Interval tick(co_await asio::this_coro::executor, 1h);
        std::vector<bool> seen;
        // The first tick is due at once and wins over the empty channel.
        auto first = co_await first_ready(requests, other, tick);
        seen.push_back(first.index() == 3);
        // The receive took part in the wait and lost, so its waker must be gone by the time the
        // winner is returned.
        seen.push_back(receiver_parked(receiver.shared_state()));
        // A wait given up from outside: awaitable operators flatten the variants, so the timer
        // is the alternative after the wait's own.
        asio::steady_timer give_up(co_await asio::this_coro::executor, 20ms);
        // Neither source can become ready, so only the timer ends this wait, by cancelling it from
        // outside.
        auto second =
            co_await (first_ready(requests, other) || give_up.async_wait(asio::use_awaitable));
        // The timer's wait gives no value and appears as std::monostate, so finding that
        // alternative means that the timer won.
        seen.push_back(std::holds_alternative<std::monostate>(second));
        seen.push_back(receiver_parked(receiver.shared_state()));
        co_return seen;
    });
    EXPECT_EQ(ready(result), (std::vector<bool>{true, false, true, false}));
    // Sent after both waits are over. It must still be in the queue, since no leftover receive may
    // take it.
    ASSERT_TRUE(sender.try_send(3));
    EXPECT_EQ(receiver.try_recv().value(), 3);
}

TEST(FirstReady, ADeadlineTicksOnceThenEnds) {
    Worker worker;
    auto [sender, receiver] = make_channel<int>(4);
    auto kinds = worker.spawn([&]() -> asio::awaitable<std::vector<std::size_t>> {
        auto executor = co_await asio::this_coro::executor;
        RecvSource<int> requests(receiver);
        Deadline soon(executor, std::chrono::steady_clock::now() + 20ms);
        std::vector<std::size_t> seen;
        // The channel is open and empty, so the wait lasts the 20 ms until the deadline, which is
        // the second source and gives index 2.
        seen.push_back((co_await first_ready(requests, soon)).index());
        // The deadline has ticked and is now the only source, so the wait has nothing to wait for
        // and returns index 0 at once instead of hanging.
        seen.push_back((co_await first_ready(soon)).index());
        co_return seen;
    });
    EXPECT_EQ(ready(kinds), (std::vector<std::size_t>{2, 0}))
        << "the deadline wins over an empty channel, then has nothing left to give";
    EXPECT_FALSE(receiver_parked(receiver.shared_state()));
}

TEST(RecvOrTick, BothTicksComeAtOnceThenARequestAndTheEnd) {
    Worker worker;
    auto [requests, requests_in] = make_channel<int>(8);
    // Written on the worker and read on the test's thread, hence atomic. It tells which wait the
    // coroutine has reached, which the parked waker alone does not show.
    std::atomic<int> waits_done = 0;
    auto seen = worker.spawn([&]() -> asio::awaitable<std::vector<std::size_t>> {
        auto executor = co_await asio::this_coro::executor;
        // Both first ticks are due at once, and the next ones come after 60 s, well beyond
        // `patience`, so the later waits can end only through the request channel.
        Interval profile(executor, 60s), state(executor, 60s);
        std::vector<std::size_t> kinds;
        for (int i = 0; i < 2; ++i)
            kinds.push_back((co_await recv_or_tick(requests_in, profile, state)).index());
        waits_done = 2;
        auto request = co_await recv_or_tick(requests_in, profile, state);
        waits_done = 3;
        kinds.push_back(request.index());
        // The request alternative is itself an optional, and -1 stands for an empty one, so a real
        // request of 7 cannot be mixed up with the end.
        kinds.push_back(std::get<0>(request).value_or(-1));
        auto end = co_await recv_or_tick(requests_in, profile, state);
        kinds.push_back(end.index());
        // Stored as 0 or 1. At the end of the channel the wait still reports the request
        // alternative, index 0, but without a value.
        kinds.push_back(std::get<0>(end).has_value());
        co_return kinds;
    });
    // Each step waits until the flow is parked in the wait it is meant for.
    ASSERT_TRUE(
        eventually([&] { return waits_done == 2 && receiver_parked(requests.shared_state()); }));
    ASSERT_TRUE(requests.try_send(7));
    ASSERT_TRUE(
        eventually([&] { return waits_done == 3 && receiver_parked(requests.shared_state()); }));
    { auto gone = std::move(requests); }
    auto kinds = ready(seen);
    // Six entries: two tick indices, the index and value of the request, and the index of the end
    // with its missing value. The size is checked first because the lines below index into the
    // vector.
    ASSERT_EQ(kinds.size(), 6u);
    EXPECT_EQ((std::set<std::size_t>{kinds[0], kinds[1]}), (std::set<std::size_t>{1, 2}))
        << "one profile tick and one state tick, in either order";
    EXPECT_EQ(kinds[2], 0u);
    EXPECT_EQ(kinds[3], 7u);
    EXPECT_EQ(kinds[4], 0u);
    EXPECT_EQ(kinds[5], 0u) << "the end of the request channel is a request of nothing";
}

TEST(RecvOrTick, TheStateTickKeepsComing) {
    Worker worker;
    auto [requests, requests_in] = make_channel<int>(8);
    auto ticks = worker.spawn([&]() -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        Interval profile(executor, 60s), state(executor, 5ms);
        int state_ticks = 0;
        // The profile tick is due at the start and then not for 60 s, while the state tick returns
        // every 5 ms. Of six waits one goes to the profile and five to the state; an interval that
        // ticked only once would leave this loop waiting.
        for (int i = 0; i < 6; ++i)
            if (std::holds_alternative<StateTick>(
                    co_await recv_or_tick(requests_in, profile, state)))
                ++state_ticks;
        co_return state_ticks;
    });
    EXPECT_EQ(ready(ticks), 5) << "one profile tick at once, the rest state ticks";
}

} // namespace
} // namespace pomeli::engine
