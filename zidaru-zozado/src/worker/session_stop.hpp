// The ordered stop of a session's tasks and the exit code it yields: the verification flow and
// the room-sync loop are cancelled without grace, the outbox task, the command loop and the
// media loop get one common grace period, and whatever outlives it is cancelled.
#pragma once

#include "zidaru-zozado/src/worker/exit_code.hpp"
#include "zidaru-zozado/src/worker/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace pomeli::engine {

inline constexpr std::chrono::seconds session_grace_period{6};

// One task that gets the grace period: its join handle and its finished mark, cleared by the
// owner before the grace step and set by the step as soon as the task has ended.
struct GracedTask {
    JoinHandle<bool> handle;
    bool finished = false;
};

// Awaits the outbox task, the command loop and the media loop in this order, setting each mark
// when its task has ended. 0xFF when all three returned true; 1 when any ended abnormally;
// else 2.
asio::awaitable<SessionExitCode> join_tasks_with_grace(GracedTask& outbox, GracedTask& command,
                                                       GracedTask& media);

// The session tasks whose end the ordered stop awaits.
struct SessionTasks {
    JoinHandle<void> verification; // cancelled without grace, result ignored
    JoinHandle<void> room_sync;    // cancelled without grace, result ignored
    GracedTask outbox;
    GracedTask command;
    GracedTask media;
};

// Steps of the ordered stop that concern the tasks (the stop flag is already set): cancels and
// awaits the verification flow and the room-sync loop; runs join_tasks_with_grace against a
// deadline of now plus `grace`; cancels and awaits each graced task whose mark is still clear.
// Returns the grace outcome, or 3 when the deadline came first. Absent handles are skipped.
asio::awaitable<SessionExitCode>
stop_session_tasks(SessionTasks& tasks,
                   std::chrono::steady_clock::duration grace = session_grace_period);

} // namespace pomeli::engine
