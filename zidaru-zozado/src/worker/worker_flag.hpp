// The one-byte flags a worker shares with the UI: stop, sign-out and exited. Each is a
// reference-counted atomic byte; copies of a WorkerFlag are further references to one flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace pomeli::engine {

class WorkerFlag {
    struct State;

  public:
    WorkerFlag();
    // Copies are further references. Moving copies too, so that no WorkerFlag is ever left
    // without its byte.
    WorkerFlag(const WorkerFlag&) = default;
    WorkerFlag& operator=(const WorkerFlag&) = default;

    // Release and acquire: the exited flag is set only after both handle slots were emptied,
    // and a UI that sees it set relies on finding them empty. Setting it calls every watch's
    // function, on the setting thread.
    void set() const;
    bool is_set() const { return flag_->value.load(std::memory_order_acquire) != 0; }

    // Two WorkerFlag values are the same flag when they share the byte.
    bool same_flag(const WorkerFlag& other) const { return flag_ == other.flag_; }

    // While it lives, `on_set` is called once when the flag is set (at once when it is set
    // already). Its end waits for a call under way, so what the function reaches may go after.
    class Watch {
      public:
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch();

      private:
        friend class WorkerFlag;
        Watch(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::shared_ptr<State> state_;
        std::uint64_t id_;
    };
    [[nodiscard]] std::unique_ptr<Watch> watch(std::function<void()> on_set) const;

  private:
    struct State {
        std::atomic<std::uint8_t> value{0};
        std::mutex mutex; // guards the watches, and is held while they are called
        std::map<std::uint64_t, std::function<void()>> watches;
        std::uint64_t next_id = 0;
    };
    std::shared_ptr<State> flag_;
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
