// The ordered stop of a session's tasks and the exit code it yields: the verification flow and
// the room-sync loop are cancelled without grace, the outbox task, the command loop and the
// media loop get one common grace period, and whatever outlives it is cancelled.
#pragma once

#include "zidaru-zozado/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace pomeli::engine {

// A worker's exit code. Only `clean` is a clean end.
using SessionExitCode = std::uint8_t;
namespace exit_code {
inline constexpr SessionExitCode clean = 0xFF;
// The worker's runtime could not be built; no session ran.
inline constexpr SessionExitCode runtime_not_built = 0;
// A graced task ended abnormally (an exception escaped it, or it was cancelled); from
// stop_worker: the worker thread itself ended by an exception.
inline constexpr SessionExitCode abnormal = 1;
// A graced task reported failure (work from the UI was lost), or the draining after a failed
// start-up dropped user work.
inline constexpr SessionExitCode work_lost = 2;
// The grace period passed before the graced tasks had ended.
inline constexpr SessionExitCode grace_expired = 3;
} // namespace exit_code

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
