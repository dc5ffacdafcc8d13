// The one-byte flags a worker shares with the UI: stop, sign-out and exited. Each is a
// reference-counted atomic byte; copies of a WorkerFlag are further references to one flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace pomeli::engine {

class WorkerFlag {
  public:
    WorkerFlag() : flag_(std::make_shared<std::atomic<std::uint8_t>>(0)) {}
    // Copies are further references. Moving copies too, so that no WorkerFlag is ever left
    // without its byte.
    WorkerFlag(const WorkerFlag&) = default;
    WorkerFlag& operator=(const WorkerFlag&) = default;

    // Release and acquire: the exited flag is set only after both handle slots were emptied,
    // and a UI that sees it set relies on finding them empty.
    void set() const { flag_->store(1, std::memory_order_release); }
    bool is_set() const { return flag_->load(std::memory_order_acquire) != 0; }

    // Two WorkerFlag values are the same flag when they share the byte.
    bool same_flag(const WorkerFlag& other) const { return flag_ == other.flag_; }

  private:
    std::shared_ptr<std::atomic<std::uint8_t>> flag_;
};

// Set by the room-sync loop once the window has selected a room, read by the sync supervisor.
using LiveHistoryFlag = WorkerFlag;

// The three flags of one worker, as the UI keeps them beside an account.
struct WorkerFlags {
    WorkerFlag stop;
    WorkerFlag sign_out;
    WorkerFlag exited;
};

} // namespace pomeli::engine
