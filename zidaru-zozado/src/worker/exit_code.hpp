// The one-byte exit code of a worker thread and what each value means.
#pragma once

#include <cstdint>

namespace pomeli::engine {

// A worker's exit code. Only `clean` is a clean end.
enum class SessionExitCode : std::uint8_t {
    // The worker's runtime could not be built; no session ran.
    runtime_not_built = 0,
    // A graced task ended abnormally (an exception escaped it, or it was cancelled); from
    // stop_worker: the worker thread itself ended by an exception.
    abnormal = 1,
    // A graced task reported failure (work from the UI was lost), or the draining after a
    // failed start-up dropped user work.
    work_lost = 2,
    // The grace period passed before the graced tasks had ended.
    grace_expired = 3,
    clean = 0xFF,
};

} // namespace pomeli::engine
