// The script of the test session kind.
#include "zidaru-zozado/tests/support/test_kind.hpp"

#include "zidaru-zozado/src/worker/recv_command.hpp"
#include "zidaru-zozado/tests/support/test_watch.hpp"

#include <boost/asio/steady_timer.hpp>

#include <pthread.h>

#include <stdexcept>

namespace pomeli::engine::test {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> endless() {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

// The plan decides what happens after the stop, except for ignores_stop, which waits outside
// until_stopped and so never notices the flag; that task ends only by being cancelled. The other
// plans return true, return false or throw, but not before the stop has come.
asio::awaitable<bool> graced_task(TaskPlan plan, WorkerFlag stop) {
    if (plan == TaskPlan::ignores_stop)
        co_await endless();
    auto wait = until_stopped(std::move(stop), endless());
    (void)co_await std::move(wait);
    if (plan == TaskPlan::throws)
        throw std::runtime_error("session task failed");
    co_return plan == TaskPlan::returns_true;
}

asio::awaitable<void> pause(std::chrono::milliseconds span) {
    asio::steady_timer timer(co_await asio::this_coro::executor, span);
    co_await timer.async_wait(asio::use_awaitable);
}

// The probe is a real receive: a message still queued is taken and lost, and the answer is false.
// An empty channel whose other side is still there also fails the receive, but with a reason other
// than closed.
template <class Receiver> bool receiver_sees_end(Receiver& receiver) {
    auto result = receiver.try_recv();
    return !result && result.error() == TryRecvError::closed;
}

// Both signs are required, the closed reason on a failed send and is_closed() itself. If the other
// side is still there and has room, the probe message really is queued and the answer is false.
template <class Sender, class Message> bool sender_sees_end(Sender& sender, Message message) {
    auto result = sender.try_send(std::move(message));
    return !result && result.error().reason == TrySendReason::closed && sender.is_closed();
}

// The chain stops at the first end that is still open, so later channels are not probed until the
// earlier ones report closed. Since probing takes and sends messages, this is meant for the
// shutdown phase, when nobody needs that traffic.
bool ui_gone(SessionInputs& in) {
    return receiver_sees_end(in.outbox_requests) && receiver_sees_end(in.commands) &&
           receiver_sees_end(in.media_requests) && receiver_sees_end(in.device_requests) &&
           receiver_sees_end(in.history_requests) &&
           sender_sees_end(in.events, SessionEvent{session_event::SyncState{}}) &&
           sender_sees_end(in.media_results, MediaResult{}) &&
           sender_sees_end(in.device_replies, DeviceReply{}) &&
           sender_sees_end(in.command_results, CommandResult{}) &&
           sender_sees_end(in.outbox_reports, OutboxReport{}) &&
           sender_sees_end(in.history_updates, LiveHistoryUpdate{});
}

// Queues session events until the channel answers full; a busy answer is tried again.
int fill_up(ChannelSender<SessionEvent>& events) {
    int accepted = 0;
    for (;;) {
        auto sent = events.try_send(session_event::SyncState{SyncState::connected});
        if (sent) {
            ++accepted;
            continue;
        }
        // Any reason but busy ends the loop, so a closed channel returns the count so far just as
        // a full one does. The retry does not suspend; it spins on the worker thread until the
        // lock is free.
        if (sent.error().reason != TrySendReason::busy)
            return accepted;
    }
}

void count_stopped(Observed& observed) {
    std::lock_guard lock(observed.mutex);
    ++observed.waits_stopped;
}

// Sends on a channel the UI never drains until it is full, then waits for room.
asio::awaitable<bool> blocked_send(ChannelSender<SessionEvent>& events, WorkerFlag stop,
                                   Observed& observed) {
    // Without a full channel the send below would finish at once and there would be no pending
    // wait for the stop to end.
    fill_up(events);
    SessionEvent last = session_event::SyncState{SyncState::interrupted};
    auto send = until_stopped(std::move(stop), events.send(std::move(last)));
    auto sent = co_await std::move(send);
    if (!sent)
        count_stopped(observed);
    co_return !sent;
}

asio::awaitable<bool> idle_command_loop(ChannelReceiver<Command>& commands, WorkerFlag stop,
                                        Observed& observed) {
    // Nothing publishes on this watch or drops its owner, so its part of the wait stays pending
    // and only a command or the stop can end it.
    TestWatch user_search;
    auto wait = recv_command(commands, std::move(stop), user_search);
    auto step = co_await std::move(wait);
    const bool ended = std::holds_alternative<EndOfCommands>(step);
    if (ended)
        count_stopped(observed);
    co_return ended;
}

// Returns true only when the stop ended the receive; a receive that finishes by itself gives false
// and is not counted.
asio::awaitable<bool> idle_receive(ChannelReceiver<MediaRequest>& requests, WorkerFlag stop,
                                   Observed& observed) {
    auto wait = until_stopped(std::move(stop), requests.recv());
    auto received = co_await std::move(wait);
    if (!received)
        count_stopped(observed);
    co_return !received;
}

// Like the room-sync loop: a plain receive that only its cancellation ends.
asio::awaitable<void> plain_receive(ChannelReceiver<LiveHistoryRequest>& requests) {
    (void)co_await requests.recv();
}

} // namespace

// start and in are taken by value and so live in this coroutine's frame. The spawned tasks hold
// references into them, such as in.events and in.commands, so the frame has to stay until
// stop_session_tasks has been awaited.
asio::awaitable<SessionExitCode> TestKind::session_main(TestStart start, SessionInputs in,
                                                        WorkerRuntime& runtime) {
    auto& observed = *start.observed;
    {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        // The enclosing block releases the lock before the first co_await below; a mutex held
        // across a suspension would block whoever else needs Observed.
        std::lock_guard lock(observed.mutex);
        observed.thread_name = name;
        observed.root_started = true;
    }
    // Waits for room, as the start report of a real session does: a try could meet the UI
    // holding the channel's lock and lose the report.
    SessionEvent connecting = session_event::SyncState{SyncState::connecting};
    auto report = in.events.send(std::move(connecting));
    auto reported = co_await std::move(report);
    // The connecting report counts as an accepted event too. With room for 64 and nobody draining,
    // that is 1 here plus 63 from fill_up, 64 in all.
    int accepted = reported ? 1 : 0;
    if (start.fill_event_channel)
        accepted += fill_up(in.events);
    {
        std::lock_guard lock(observed.mutex);
        observed.events_accepted = accepted;
    }
    if (start.avatar_token)
        in.avatar_slot.fill(stand_in_handle<AvatarLoader>(start.avatar_token));
    if (start.outbox_token)
        in.outbox_slot.fill(stand_in_handle<OutboxControl>(start.outbox_token));
    // Thrown after the slots are filled but before any task is spawned, so the worker meets a
    // failed root with full slots and no tasks.
    if (start.root_throws)
        throw std::runtime_error("root task failed");

    auto executor = runtime.executor();
    SessionTasks tasks;
    if (start.every_wait_pending) {
        tasks.verification = spawn_task(executor, endless());
        tasks.room_sync = spawn_task(executor, plain_receive(in.history_requests));
        tasks.outbox.handle = spawn_task(executor, blocked_send(in.events, in.stop, observed));
        tasks.command.handle =
            spawn_task(executor, idle_command_loop(in.commands, in.stop, observed));
        tasks.media.handle =
            spawn_task(executor, idle_receive(in.media_requests, in.stop, observed));
        // Stands where the sync supervisor runs: a request that never answers, bounded only by
        // the stop.
        auto supervisor = until_stopped(in.stop, endless());
        auto supervised = co_await std::move(supervisor);
        if (!supervised)
            count_stopped(observed);
        const SessionExitCode code = co_await stop_session_tasks(tasks, start.grace);
        co_return code;
    }
    tasks.outbox.handle = spawn_task(executor, graced_task(start.graced[0], in.stop));
    tasks.command.handle = spawn_task(executor, graced_task(start.graced[1], in.stop));
    tasks.media.handle = spawn_task(executor, graced_task(start.graced[2], in.stop));

    // Stands where the sync supervisor runs.
    auto supervisor = until_stopped(in.stop, endless());
    (void)co_await std::move(supervisor);

    // Bounded at 400 rounds of 25 ms, about 10 s, so a UI that keeps its ends cannot hang the
    // worker. The loop leaves the same way on success and on timeout, which is why ui_gone is
    // asked once more for the recorded answer.
    if (start.probe_ui_gone) {
        // The UI drops its ends right after setting the stop flag.
        for (int round = 0; round < 400 && !ui_gone(in); ++round)
            co_await pause(25ms);
        std::lock_guard lock(observed.mutex);
        observed.saw_ui_gone = ui_gone(in);
    }

    in.stop.set();
    const SessionExitCode code = co_await stop_session_tasks(tasks, start.grace);
    in.outbox_slot.empty();
    in.avatar_slot.empty();
    co_return code;
}

} // namespace pomeli::engine::test
