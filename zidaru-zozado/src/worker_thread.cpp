// Worker thread body, runtime and join.
#include "zidaru-zozado/worker_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <pthread.h>

#include <exception>
#include <optional>
#include <string>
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
    asio::thread_pool blocking{worker_blocking_threads};
};

} // namespace

WorkerThreadEnd worker_thread_main(WorkerThreadBody body) {
    EndOfThread end_of_thread(body.avatar_slot, body.outbox_slot, std::move(body.exited));

    std::optional<Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception&) {
        // No session can run; dropping the root task closes the worker's channel ends before
        // the exited flag is set.
        body.root = nullptr;
        return {exit_code::runtime_not_built, false};
    }

    WorkerThreadEnd end;
    std::optional<SessionExitCode> finished;
    // Outlives the runtime: a root task made from a lambda coroutine reads its captures from
    // the lambda object for as long as its frame exists.
    auto root = std::move(body.root);
    {
        WorkerRuntime handles{runtime->io, runtime->blocking};
        // The root task may be parked on a channel, which is no work in the io_context's eyes:
        // the guard keeps run() going until the root task has ended.
        auto guard = asio::make_work_guard(runtime->io);
        try {
            asio::co_spawn(runtime->io, root(handles),
                           [&](std::exception_ptr error, SessionExitCode code) {
                               end = error ? WorkerThreadEnd{exit_code::abnormal, true}
                                           : WorkerThreadEnd{code, false};
                               finished = end.code;
                               // Whatever else is still on the runtime (untracked tasks) is
                               // dropped with it, as a runtime shutdown does.
                               runtime->io.stop();
                           });
            runtime->io.run();
        } catch (...) {
            end = {exit_code::abnormal, true};
        }
        if (!finished)
            end = {exit_code::abnormal, true};
        guard.reset();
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

std::expected<WorkerThread, std::error_code> WorkerThread::start(WorkerThreadBody body) {
    WorkerThread thread;
    auto end = std::make_shared<WorkerThreadEnd>();
    try {
        thread.thread_ = std::thread([end, body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), std::string(worker_thread_os_name).c_str());
            try {
                *end = worker_thread_main(std::move(body));
            } catch (...) {
                *end = {exit_code::abnormal, true};
            }
        });
    } catch (const std::system_error& error) {
        return std::unexpected(error.code());
    }
    thread.end_ = std::move(end);
    return thread;
}

WorkerThread::~WorkerThread() {
    if (thread_.joinable())
        thread_.detach();
}

SessionExitCode WorkerThread::join() {
    thread_.join();
    return end_->panicked ? exit_code::abnormal : end_->code;
}

} // namespace pomeli::engine
