// The worker flags and the watches that let a wait sleep until its flag is set.
#include "zidaru-zozado/src/worker/worker_flag.hpp"

#include <utility>

namespace pomeli::engine {

// Keeps the value and the pending callbacks in one state shared with the watches, so a callback
// runs once, from set() or directly from watch().
WorkerFlag::WorkerFlag() : flag_(std::make_shared<State>()) {}

void WorkerFlag::set() const {
    flag_->value.store(1, std::memory_order_release);
    // Storing before locking means a concurrent watch() either registers in time for this loop or
    // sees the flag set.
    std::lock_guard lock(flag_->mutex);
    for (auto& [id, on_set] : std::exchange(flag_->watches, {}))
        on_set();
}

std::unique_ptr<WorkerFlag::Watch> WorkerFlag::watch(std::function<void()> on_set) const {
    {
        std::lock_guard lock(flag_->mutex);
        if (!is_set()) {
            const std::uint64_t id = flag_->next_id++;
            flag_->watches.emplace(id, std::move(on_set));
            return std::unique_ptr<Watch>(new Watch(flag_, id));
        }
    }
    on_set();
    std::lock_guard lock(flag_->mutex);
    // This id was never registered, so the destructor erases nothing.
    return std::unique_ptr<Watch>(new Watch(flag_, flag_->next_id++));
}

WorkerFlag::Watch::~Watch() {
    std::lock_guard lock(state_->mutex);
    state_->watches.erase(id_);
}

} // namespace pomeli::engine
