// The OS thread of a backend worker and its join handle. The thread is named after the worker
// and its body's exit code, or the exception that ended it, is kept for the one join.
#pragma once

#include "zidaru-zozado/src/worker/exit_code.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

namespace pomeli::engine {

// The thread's full name, as logs give it; Linux keeps 15 bytes of it as the OS name.
inline constexpr std::string_view worker_thread_name = "matrix-room-sync";
inline constexpr std::string_view worker_thread_os_name = "matrix-room-syn";

// How a worker thread ended: its exit code, or an exception that unwound it.
struct WorkerThreadEnd {
    SessionExitCode code = SessionExitCode::runtime_not_built;
    bool panicked = false;
};

class WorkerThread {
  public:
    // Starts an OS thread named "matrix-room-syn" running `body`. Never waits for it. On
    // failure the body is dropped unstarted and the system's error is returned.
    static std::expected<WorkerThread, std::error_code>
    start(std::move_only_function<WorkerThreadEnd()> body);

    WorkerThread(WorkerThread&&) noexcept = default;
    WorkerThread& operator=(WorkerThread&&) = delete;
    // A thread never joined is detached: it ends on its own once its stop flag is set.
    ~WorkerThread();

    // Blocks until the thread has ended; its exit code, or 1 when an exception ended it.
    SessionExitCode join();

  private:
    WorkerThread() = default;
    std::thread thread_;
    std::shared_ptr<WorkerThreadEnd> end_;
};

} // namespace pomeli::engine
