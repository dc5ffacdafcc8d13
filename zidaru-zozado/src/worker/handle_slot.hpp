// A handle slot: the shared, lock-guarded optional handle through which the UI calls into a
// running session (the avatar loader, the outbox control). The worker fills it after a
// successful start-up and empties it when the session ends; the UI only ever uses it for one
// call that returns at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pomeli::engine {

template <class Handle> class HandleSlot {
  public:
    HandleSlot() : shared_(std::make_shared<Shared>()) {}
    // Copies are further references to the same slot. Moving copies too, so that no
    // HandleSlot is ever left without its state.
    HandleSlot(const HandleSlot&) = default;
    HandleSlot& operator=(const HandleSlot&) = default;

    // Puts a handle in, dropping whatever the slot held. A poisoned slot keeps its content
    // and the offered handle is dropped. Returns whether the handle went in.
    bool fill(std::shared_ptr<Handle> handle) const {
        std::shared_ptr<Handle> previous;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->poisoned)
                return false;
            previous = std::exchange(shared_->handle, std::move(handle));
        }
        // Dropped outside the lock: a handle's destructor may itself want the slot.
        return true;
    }

    // Takes the handle out and drops it. A poisoned slot is left untouched.
    void empty() const {
        std::shared_ptr<Handle> taken;
        std::lock_guard lock(shared_->mutex);
        if (!shared_->poisoned)
            taken = std::exchange(shared_->handle, nullptr);
        // `taken` is released after the lock (declared before it).
    }

    // Calls `operation(handle)` under the lock when the slot holds a handle and is not
    // poisoned; returns whether it ran. An exception from the operation poisons the slot
    // (the handle may be half-used) and is passed on.
    template <class Operation> bool with(Operation&& operation) const {
        std::lock_guard lock(shared_->mutex);
        if (shared_->poisoned || !shared_->handle)
            return false;
        try {
            std::forward<Operation>(operation)(*shared_->handle);
        } catch (...) {
            shared_->poisoned = true;
            throw;
        }
        return true;
    }

    // As `with`, but never waits: false also when the worker holds the lock at this moment.
    template <class Operation> bool try_with(Operation&& operation) const {
        std::unique_lock lock(shared_->mutex, std::try_to_lock);
        if (!lock.owns_lock() || shared_->poisoned || !shared_->handle)
            return false;
        try {
            std::forward<Operation>(operation)(*shared_->handle);
        } catch (...) {
            shared_->poisoned = true;
            throw;
        }
        return true;
    }

    bool holds_handle() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->handle != nullptr;
    }
    // Whether `try_with` could run an operation, never waiting: none while another thread
    // holds the lock.
    std::optional<bool> try_holds_handle() const {
        std::unique_lock lock(shared_->mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return std::nullopt;
        return shared_->handle != nullptr && !shared_->poisoned;
    }
    bool poisoned() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->poisoned;
    }
    // Two HandleSlot values are the same slot when they share its state.
    bool same_slot(const HandleSlot& other) const { return shared_ == other.shared_; }

  private:
    struct Shared {
        std::mutex mutex;
        bool poisoned = false;
        std::shared_ptr<Handle> handle;
    };
    std::shared_ptr<Shared> shared_;
};

// The handles of a running session; their operations come with the session's tasks.
class AvatarLoader;
class OutboxControl;

using AvatarLoaderSlot = HandleSlot<AvatarLoader>;
using OutboxControlSlot = HandleSlot<OutboxControl>;

} // namespace pomeli::engine
