// The one-byte exit code of a worker thread and what each value means.
#pragma once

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

} // namespace pomeli::engine
