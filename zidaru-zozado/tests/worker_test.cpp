// The generic worker with a test session kind: spawning hands out live channels of the right
// capacities, stop_worker returns each exit code, and every way out of the thread empties the
// slots and sets the exited flag.
#include "zidaru-zozado/src/worker/worker.hpp"

#include "zidaru-zozado/tests/support/test_kind.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using test::Observed;
using test::TaskPlan;
using test::TestKind;
using test::TestStart;

// Waits for a condition set by the worker thread; generous, only there to end a hung test.
bool eventually(const std::function<bool()>& condition) {
    // The deadline uses the steady clock, so a change to the wall clock can neither cut the wait
    // short nor stretch it. The condition is tested before the deadline, so one that already holds
    // returns true without sleeping.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

SpawnedWorker spawn(TestStart start) {
    auto spawned = spawn_worker<TestKind>(std::move(start));
    if (!spawned)
        ADD_FAILURE() << "spawn failed: " << spawned.error().message();
    return std::move(*spawned);
}

// Made to be polled through eventually: the mutex is held only for one read, so the worker can
// take it between polls to set the flag.
bool root_started(const std::shared_ptr<Observed>& observed) {
    std::lock_guard lock(observed->mutex);
    return observed->root_started;
}

TEST(Worker, SpawnsLiveChannelsAndStopsCleanly) {
    TestStart start;
    auto avatar = std::make_shared<int>(1);
    auto outbox = std::make_shared<int>(2);
    auto record = std::make_shared<int>(3);
    start.avatar_token = avatar;
    start.outbox_token = outbox;
    start.record_token = record;
    // Copied before start is moved into spawn; the test keeps its share of the observations this
    // way.
    auto observed = start.observed;
    // Once the three resets below have run, the only strong references are the ones inside start.
    // A weak pointer that expires later therefore proves that the worker side has let go of its
    // token.
    std::weak_ptr<int> avatar_seen = avatar, outbox_seen = outbox, record_seen = record;
    avatar.reset();
    outbox.reset();
    record.reset();

    auto [handle, events] = spawn(std::move(start));
    // stop_worker consumes the handle, so the flag and the slots are copied first. The copies
    // share state with the worker, which is why they can show the change after the stop.
    const WorkerFlag exited = handle.exited;
    const AvatarLoaderSlot avatar_slot = handle.avatar_slot;
    const OutboxControlSlot outbox_slot = handle.outbox_slot;

    ASSERT_TRUE(
        eventually([&] { return avatar_slot.holds_handle() && outbox_slot.holds_handle(); }));
    EXPECT_FALSE(exited.is_set());
    // Received once, without waiting: the connecting event has to be queued by the time both slots
    // are filled.
    auto first = events.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<session_event::SyncState>(*first).state, SyncState::connecting);
    for (bool closed :
         {handle.media->requests.is_closed(), handle.verification->requests.is_closed(),
          handle.commands->requests.is_closed(), handle.outbox->requests.is_closed(),
          handle.room_sync->requests.is_closed()})
        EXPECT_FALSE(closed);
    {
        // The inner scope releases the mutex before stop_worker; holding it across that call would
        // block any worker code that needs it while shutting down.
        std::lock_guard lock(observed->mutex);
        EXPECT_EQ(observed->thread_name, worker_thread_os_name);
    }

    EXPECT_EQ(stop_worker(std::move(handle)), SessionExitCode::clean);
    EXPECT_TRUE(exited.is_set());
    EXPECT_FALSE(avatar_slot.holds_handle());
    EXPECT_FALSE(outbox_slot.holds_handle());
    // Checked without polling, because the tokens must be gone by the time stop_worker returns.
    EXPECT_TRUE(avatar_seen.expired() && outbox_seen.expired());
    EXPECT_TRUE(record_seen.expired()) << "the start record goes with the thread";
    // The connecting event was taken above, so the queue must be empty and its sending end gone;
    // an open but empty channel would give a different error.
    EXPECT_EQ(events.try_recv().error(), TryRecvError::closed);
}

// One row of the exit code table: a plan for each of the three graced tasks, by position, and the
// code stop_worker must return for that mix. The last position is the media loop.
struct ExitCase {
    std::string_view name;
    std::array<TaskPlan, 3> graced;
    SessionExitCode want;
};

TEST(Worker, StopWorkerReturnsTheSessionsExitCode) {
    using enum TaskPlan;
    const ExitCase cases[] = {
        {"every task succeeds", {returns_true, returns_true, returns_true}, SessionExitCode::clean},
        {"a task reports lost work",
         {returns_true, returns_false, returns_true},
         SessionExitCode::work_lost},
        {"a task fails", {throws, returns_true, returns_true}, SessionExitCode::abnormal},
        {"the media loop outlives the grace",
         {returns_true, returns_true, ignores_stop},
         SessionExitCode::grace_expired},
    };
    // Each row gets a worker of its own, so no exit state carries over. A failed ASSERT_TRUE
    // leaves the whole test, not just the current row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestStart start;
        start.graced = c.graced;
        auto observed = start.observed;
        auto [handle, events] = spawn(std::move(start));
        const WorkerFlag exited = handle.exited;
        // The stop must reach a session whose root task is running, or the planned task results
        // would not be what decides the exit code.
        ASSERT_TRUE(eventually([&] { return root_started(observed); }));
        EXPECT_EQ(stop_worker(std::move(handle)), c.want);
        EXPECT_TRUE(exited.is_set());
    }
}

TEST(Worker, AStopEndsEveryKindOfPendingWait) {
    TestStart start;
    start.every_wait_pending = true;
    // A wait that missed the stop would be cut off by the grace period and turn the exit
    // code into 3; the grace is long so that only a missed stop can reach it.
    start.grace = 10000ms;
    auto observed = start.observed;
    auto [handle, events] = spawn(std::move(start));
    ASSERT_TRUE(eventually([&] { return root_started(observed); }));
    // Let every task reach its wait; one that gets there only after the stop ends at once,
    // stopped all the same. The event channel stays undrained: its sender waits for room.
    std::this_thread::sleep_for(50ms);

    EXPECT_EQ(stop_worker(std::move(handle)), SessionExitCode::clean);
    std::lock_guard lock(observed->mutex);
    EXPECT_EQ(observed->waits_stopped, 4)
        << "send, receive, command wait and the root task's own wait";
}

TEST(Worker, AnExceptionEscapingTheRootTaskEndsTheThreadWithOne) {
    TestStart start;
    start.root_throws = true;
    auto avatar = std::make_shared<int>(1);
    std::weak_ptr<int> avatar_seen = avatar;
    start.avatar_token = std::move(avatar);
    auto [handle, events] = spawn(std::move(start));
    const WorkerFlag exited = handle.exited;
    const AvatarLoaderSlot avatar_slot = handle.avatar_slot;

    // Nothing has asked for a stop here; the flag is set because the exception ended the thread.
    // stop_worker below must still return a code for a thread that is already finished.
    ASSERT_TRUE(eventually([&] { return exited.is_set(); }));
    EXPECT_FALSE(avatar_slot.holds_handle()) << "emptied on the way out";
    EXPECT_TRUE(avatar_seen.expired());
    EXPECT_EQ(stop_worker(std::move(handle)), SessionExitCode::abnormal);
    // The one queued event is still readable, then the channel reports its end.
    EXPECT_TRUE(events.try_recv());
    EXPECT_EQ(events.try_recv().error(), TryRecvError::closed);
}

TEST(Worker, DroppingTheUiSideClosesEveryChannelAndEndsTheWorker) {
    TestStart start;
    start.probe_ui_gone = true;
    auto observed = start.observed;
    // Declared outside the block so that it can still be polled once the handle it was copied from
    // is destroyed.
    WorkerFlag exited;
    {
        // Leaving this block destroys the handle and the event receiver together, without a call
        // to stop_worker, so the worker has to notice the loss by itself.
        auto spawned = spawn(std::move(start));
        exited = spawned.handle.exited;
        ASSERT_TRUE(eventually([&] { return root_started(observed); }));
    }
    ASSERT_TRUE(eventually([&] { return exited.is_set(); }));
    std::lock_guard lock(observed->mutex);
    EXPECT_TRUE(observed->saw_ui_gone);
}

TEST(Worker, AHandleWhosePairsMovedIntoALinkStillStopsTheWorker) {
    auto [handle, events] = spawn(TestStart{});
    WorkerLink link = new_worker_link();
    // Keeps the slot the link was created with, to show below that attaching replaces it with the
    // worker's slot.
    const AvatarLoaderSlot own_slot = link.avatar_slot;
    attach_worker(link, handle, std::move(events));

    // attach_worker moves the channel pairs out and leaves these pointers null, but the handle
    // itself stays usable for stop_worker.
    EXPECT_FALSE(handle.media || handle.verification || handle.commands || handle.outbox ||
                 handle.room_sync);
    EXPECT_TRUE(link.events && link.media && link.devices && link.commands && link.outbox &&
                link.history);
    EXPECT_TRUE(link.avatar_slot.same_slot(handle.avatar_slot));
    EXPECT_TRUE(link.outbox_slot.same_slot(handle.outbox_slot));
    EXPECT_FALSE(own_slot.same_slot(link.avatar_slot));

    EXPECT_EQ(stop_worker(std::move(handle)), SessionExitCode::clean);
    EXPECT_TRUE(link.commands->requests.is_closed());
}

TEST(Worker, ChannelsHoldTheirCapacities) {
    TestStart start;
    start.fill_event_channel = true;
    auto observed = start.observed;
    auto [handle, events] = spawn(std::move(start));
    ASSERT_TRUE(eventually([&] { return root_started(observed); }));

    // Counts the sends accepted before the channel refuses. A busy refusal uses up one of the 100
    // attempts and is tried again; any other refusal ends the count. With a capacity of 2, two
    // sends succeed, the third is refused and the result is 2. The count equals the capacity only
    // while nothing receives from the channel.
    auto fill = [](auto& sender, auto make) {
        int accepted = 0;
        for (int i = 0; i < 100; ++i) {
            auto sent = sender.try_send(make());
            if (sent) {
                ++accepted;
                continue;
            }
            if (sent.error().reason != TrySendReason::busy)
                break;
        }
        return accepted;
    };
    EXPECT_EQ(fill(handle.media->requests, [] { return MediaRequest{}; }), 2);
    EXPECT_EQ(fill(handle.verification->requests, [] { return DeviceRequest{}; }), 8);
    EXPECT_EQ(fill(handle.commands->requests,
                   [] {
                       return Command{command::FetchMembers{{"!r:example.org", 1}}};
                   }),
              8);
    EXPECT_EQ(fill(handle.outbox->requests, [] { return OutboxRequest{}; }), 8);
    EXPECT_EQ(fill(handle.room_sync->requests, [] { return LiveHistoryRequest{}; }), 8);
    EXPECT_EQ(stop_worker(std::move(handle)), SessionExitCode::clean);
    std::lock_guard lock(observed->mutex);
    // This test never receives from events, so the number accepted is the capacity of that
    // channel.
    EXPECT_EQ(observed->events_accepted, 64);
}

TEST(Worker, AWorkerWhoseRuntimeCannotBeBuiltEndsWithZero) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime probes memory through a pipe of its own; with no descriptor left it
    // reports objects it cannot check as broken.
    GTEST_SKIP() << "needs file descriptors the sanitizer runtime uses";
#endif
    // The runtime needs file descriptors (its event queue); with none left to the process
    // the worker thread starts but its runtime cannot be built.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // dup returns the lowest unused descriptor, and the limit is one above the highest number
    // allowed. If 0 to 4 are open, dup gives 5, and a limit of 5 refuses every new descriptor
    // while the open ones keep working.
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit none_left = saved;
    // Only the soft limit is lowered; the hard limit stays as it was, so the saved value can be
    // restored without privileges.
    none_left.rlim_cur = static_cast<rlim_t>(lowest_free);

    TestStart start;
    auto observed = start.observed;
    auto record = std::make_shared<int>(1);
    std::weak_ptr<int> record_seen = record;
    start.record_token = std::move(record);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);
    // From here until the limit is restored the results are only stored. An ASSERT that failed in
    // between would return early and leave the whole process without descriptors for the tests
    // that follow.
    auto spawned = spawn_worker<TestKind>(std::move(start));
    bool ended = false;
    if (spawned)
        ended = eventually([&] { return spawned->handle.exited.is_set(); });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(spawned);
    ASSERT_TRUE(ended);

    EXPECT_FALSE(root_started(observed));
    EXPECT_TRUE(record_seen.expired());
    EXPECT_EQ(spawned->events.try_recv().error(), TryRecvError::closed);
    EXPECT_TRUE(spawned->handle.commands->requests.is_closed());
    EXPECT_EQ(stop_worker(std::move(spawned->handle)), SessionExitCode::runtime_not_built);
}

TEST(Worker, TheThreadNameIsCutToWhatLinuxKeeps) {
    // Linux keeps 16 bytes for a thread name, including the terminating null. This name has 16
    // characters, so its last one is dropped and "matrix-room-syn" remains.
    EXPECT_EQ(worker_thread_name, "matrix-room-sync");
    EXPECT_EQ(worker_thread_os_name.size(), 15u);
    EXPECT_TRUE(worker_thread_name.starts_with(worker_thread_os_name));
}

} // namespace
} // namespace pomeli::engine
