// Worker thread body and runtime.
#include "zidaru-zozado/src/worker/worker_runtime.hpp"

#include "matrix-client/src/http/http_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace pomeli::engine {

asio::any_io_executor WorkerRuntime::executor() const {
    return io.get_executor();
}
asio::any_io_executor WorkerRuntime::blocking_executor() const {
    return blocking.get_executor();
}

namespace {

// Runs on every way out of the thread body, an escaping exception included: the outbox slot is
// emptied, then the avatar slot, and only then is the exited flag set, so a UI that sees the
// flag can rely on both slots being empty.
class EndOfThread {
  public:
    EndOfThread(AvatarLoaderSlot avatar, OutboxControlSlot outbox, WorkerFlag exited)
        : avatar_(std::move(avatar)), outbox_(std::move(outbox)), exited_(std::move(exited)) {}
    EndOfThread(const EndOfThread&) = delete;
    EndOfThread& operator=(const EndOfThread&) = delete;
    ~EndOfThread() {
        outbox_.empty();
        avatar_.empty();
        exited_.set();
    }

  private:
    AvatarLoaderSlot avatar_;
    OutboxControlSlot outbox_;
    WorkerFlag exited_;
};

struct Runtime {
    asio::io_context io{1};
    // Asio would make the I/O driver on first use, inside some task; making it with the
    // runtime lets a worker that cannot have one end before any session runs.
    asio::steady_timer driver{io};
    asio::thread_pool blocking{worker_blocking_threads};
};

} // namespace

WorkerThreadEnd worker_thread_main(WorkerThreadBody body) {
    EndOfThread end_of_thread(body.avatar_slot, body.outbox_slot, std::move(body.exited));
    // Outlives the runtime: a root task made from a lambda coroutine reads its captures from
    // the lambda object for as long as its frame exists.
    RootTask root = std::move(body.root);

    std::optional<Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception&) {
        // No session can run. Dropping the root task closes the worker's channel ends before
        // the exited flag is set.
        root = nullptr;
        return {SessionExitCode::runtime_not_built, false};
    }

    // A session's first connection needs the system's trusted roots: the pool reads them while
    // the session opens its profile, derives its keys or waits for the user to sign in.
    asio::post(runtime->blocking, [] { mx::preload_system_roots(); });

    WorkerThreadEnd end{SessionExitCode::abnormal, true};
    // Lives as long as the runtime: tasks hold it by reference until they are destroyed.
    WorkerRuntime handles{runtime->io, runtime->blocking};
    {
        // The root task may be parked on a channel, which is no work in the io_context's eyes:
        // the guard keeps run() going until the root task has ended.
        auto guard = asio::make_work_guard(runtime->io);
        try {
            asio::co_spawn(runtime->io, root(handles),
                           [&](std::exception_ptr error, SessionExitCode code) {
                               end = error ? WorkerThreadEnd{SessionExitCode::abnormal, true}
                                           : WorkerThreadEnd{code, false};
                               // Whatever else is still on the runtime (untracked tasks) is
                               // dropped with it.
                               runtime->io.stop();
                           });
            runtime->io.run();
        } catch (...) {
            end = {SessionExitCode::abnormal, true};
        }
    }
    // Blocking jobs already running finish; queued ones are dropped. Then the io_context is
    // destroyed, which destroys every task still suspended on it.
    runtime->blocking.stop();
    runtime->blocking.join();
    runtime.reset();
    // The root task's share of the channel ends goes before the exited flag is set.
    root = nullptr;
    return end;
}

} // namespace pomeli::engine
