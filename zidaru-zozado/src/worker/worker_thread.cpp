// Starting, naming and joining worker threads.
#include "zidaru-zozado/src/worker/worker_thread.hpp"

#include <pthread.h>

#include <string>
#include <utility>

namespace pomeli::engine {

std::expected<WorkerThread, std::error_code>
WorkerThread::start(std::move_only_function<WorkerThreadEnd()> body) {
    WorkerThread thread;
    auto end = std::make_shared<WorkerThreadEnd>();
    try {
        thread.thread_ = std::thread([end, body = std::move(body)]() mutable {
            // The full name does not fit the 15 bytes Linux allows.
            pthread_setname_np(pthread_self(), std::string(worker_thread_os_name).c_str());
            try {
                *end = body();
            } catch (...) {
                *end = {SessionExitCode::abnormal, true};
            }
            // The body, with every channel end and flag it still holds, goes with the thread.
            body = nullptr;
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
    return end_->panicked ? SessionExitCode::abnormal : end_->code;
}

} // namespace pomeli::engine
