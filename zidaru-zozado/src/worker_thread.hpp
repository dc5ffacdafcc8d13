// The life of one backend worker thread: it builds the worker's runtime (one io_context run by
// this thread, plus a small thread pool for blocking work), runs the session's root task on it
// to the end, and on every way out empties both handle slots and then sets the exited flag.
#pragma once

#include "zidaru-zozado/handle_slot.hpp"
#include "zidaru-zozado/session_stop.hpp"
#include "zidaru-zozado/worker_flag.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

namespace boost::asio {
class io_context;
class thread_pool;
} // namespace boost::asio

namespace pomeli::engine {

namespace asio = boost::asio;

// The thread's full name, as logs give it; Linux keeps 15 bytes of it as the OS name.
inline constexpr std::string_view worker_thread_name = "matrix-room-sync";
inline constexpr std::string_view worker_thread_os_name = "matrix-room-syn";
// Threads of the blocking pool of one worker.
inline constexpr int worker_blocking_threads = 4;

// What the session's tasks run on: the worker's current-thread runtime and its blocking pool.
struct WorkerRuntime {
    asio::io_context& io;
    asio::thread_pool& blocking;

    asio::any_io_executor executor() const;
    asio::any_io_executor blocking_executor() const;
};

// The root task of a worker's session kind, bound to everything it was given (start record,
// engine channel ends, stop and sign-out flags, both slots). Dropping it unstarted drops
// those, which closes the worker's side of every channel.
using RootTask = std::move_only_function<asio::awaitable<SessionExitCode>(WorkerRuntime&)>;

// What a worker thread is started with.
struct WorkerThreadBody {
    AvatarLoaderSlot avatar_slot;
    OutboxControlSlot outbox_slot;
    WorkerFlag exited;
    RootTask root;
};

// How the thread ended: the exit code, or an exception that escaped the session.
struct WorkerThreadEnd {
    SessionExitCode code = exit_code::runtime_not_built;
    bool panicked = false;
};

// The body of every worker thread. Returns the root task's exit code, 0 when the runtime
// could not be built; `panicked` when an exception escaped the root task.
WorkerThreadEnd worker_thread_main(WorkerThreadBody body);

// The join handle of a started worker thread.
class WorkerThread {
  public:
    // Starts an OS thread named after the worker running worker_thread_main. Never waits for
    // the session to start. On failure the body is dropped unstarted.
    static std::expected<WorkerThread, std::error_code> start(WorkerThreadBody body);

    WorkerThread(WorkerThread&&) noexcept = default;
    WorkerThread& operator=(WorkerThread&&) = delete;
    // A thread never joined is detached: it ends on its own once its stop flag is set.
    ~WorkerThread();

    // Blocks until the thread has ended; its exit code, or 1 when it ended by an exception.
    SessionExitCode join();

  private:
    WorkerThread() = default;
    std::thread thread_;
    std::shared_ptr<WorkerThreadEnd> end_;
};

} // namespace pomeli::engine
