// The runtime of one backend worker: one io_context run by the worker thread (its
// current-thread runtime) and a thread pool for blocking work. worker_thread_main builds
// it, runs the session's root task on it to the end, and on every way out empties both handle
// slots and then sets the exited flag.
#pragma once

#include "matrix-client/src/core/blocking.hpp"
#include "zidaru-zozado/src/worker/exit_code.hpp"
#include "zidaru-zozado/src/worker/handle_slot.hpp"
#include "zidaru-zozado/src/worker/worker_flag.hpp"
#include "zidaru-zozado/src/worker/worker_thread.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
class thread_pool;
} // namespace boost::asio

namespace pomeli::engine {

namespace asio = boost::asio;

// Threads of the blocking pool of one worker: SQLite reads, key derivation, image decoding, and
// the decryption of a batch of room events, which is spread over as many cores as the machine
// has. Never fewer than four, so a slow read cannot hold up the rest on a small machine.
inline const std::size_t worker_blocking_threads =
    std::max<std::size_t>(4, std::thread::hardware_concurrency());

// What the session's tasks run on.
struct WorkerRuntime {
    asio::io_context& io;
    asio::thread_pool& blocking;

    asio::any_io_executor executor() const;
    asio::any_io_executor blocking_executor() const;
};

// Runs `job` on the worker's blocking pool and resumes the caller on its own executor with the
// job's result, or its exception (see run_blocking_on). The pool is joined before the io_context
// is destroyed, as run_blocking_on requires.
template <class Job>
asio::awaitable<std::invoke_result_t<Job&>> run_blocking(const WorkerRuntime& runtime, Job job) {
    return mx::run_blocking_on(runtime.blocking_executor(), std::move(job));
}

// The root task of a worker's session kind, bound to everything it was given (start record,
// engine channel ends, stop and sign-out flags, both slots). It must hand those to its
// coroutine by value. Dropping it unstarted drops them, which closes the worker's side of
// every channel.
using RootTask = std::move_only_function<asio::awaitable<SessionExitCode>(WorkerRuntime&)>;

// What a worker thread is started with.
struct WorkerThreadBody {
    AvatarLoaderSlot avatar_slot;
    OutboxControlSlot outbox_slot;
    WorkerFlag exited;
    RootTask root;
};

// The body of every worker thread. The root task's exit code; 0 when the runtime could not be
// built; `panicked` when an exception escaped the root task. Tasks still on the runtime when
// the root task ends are dropped with it.
WorkerThreadEnd worker_thread_main(WorkerThreadBody body);

} // namespace pomeli::engine
