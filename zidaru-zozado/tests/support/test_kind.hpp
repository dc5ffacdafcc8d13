// A small session kind for exercising the generic worker: its root task follows a script
// (what its three graced tasks do, whether it fails) instead of signing anybody in, and it
// reports what it saw from inside the worker thread.
#pragma once

#include "zidaru-zozado/src/worker/session_stop.hpp"
#include "zidaru-zozado/src/worker/until_stopped.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace pomeli::engine::test {

enum class TaskPlan { returns_true, returns_false, throws, ignores_stop };

// Filled by the root task on the worker thread, read by the test after the exited flag.
struct Observed {
    std::mutex mutex;
    std::string thread_name;
    int events_accepted = 0;  // session events queued before the channel was full
    bool saw_ui_gone = false; // every worker-side end reported the UI's side gone
    bool root_started = false;
    int waits_stopped = 0; // pending waits that ended because of the stop
};

struct TestStart {
    std::array<TaskPlan, 3> graced{TaskPlan::returns_true, TaskPlan::returns_true,
                                   TaskPlan::returns_true}; // outbox, command, media
    bool root_throws = false;
    bool fill_event_channel = false;
    bool probe_ui_gone = false;
    // The session tasks wait on every kind of wait at once when the stop comes: a send on a
    // full channel, a receive on an idle one, the command loop's wait, a hung request.
    bool every_wait_pending = false;
    std::chrono::milliseconds grace{300};
    std::shared_ptr<int> avatar_token; // put into the avatar slot while the session runs
    std::shared_ptr<int> outbox_token; // put into the outbox slot while the session runs
    std::shared_ptr<int> record_token; // travels with the start record
    std::shared_ptr<Observed> observed = std::make_shared<Observed>();
};

struct TestKind {
    static constexpr SessionKind kind = SessionKind::restore;
    using StartParams = TestStart;
    static asio::awaitable<SessionExitCode> session_main(TestStart start, SessionInputs inputs,
                                                         WorkerRuntime& runtime);
};

// A handle for a slot whose real type belongs to the session: the slot only stores and drops
// it, so any owner will do; the pointer is never followed.
template <class Handle> std::shared_ptr<Handle> stand_in_handle(const std::shared_ptr<int>& owner) {
    return std::shared_ptr<Handle>(owner, reinterpret_cast<Handle*>(owner.get()));
}

} // namespace pomeli::engine::test
