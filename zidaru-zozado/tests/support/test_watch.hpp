// A change notification for the command loop's wait, owned by the test: `publish` is a change
// of the watched state, `drop_owner` its owner going away. Either may come from any thread.
#pragma once

#include "zidaru-zozado/src/channel/channel_await.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

namespace pomeli::engine::test {

struct WatchChange {};

class TestWatch {
  public:
    using value_type = WatchChange;

    void publish() {
        Waker parked;
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->version;
            parked = std::move(shared_->parked);
        }
        std::move(parked).wake();
    }
    void drop_owner() {
        Waker parked;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->owner_gone = true;
            parked = std::move(shared_->parked);
        }
        std::move(parked).wake();
    }

    SourcePoll<WatchChange> poll(const Waker& waker) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->version != seen_) {
            seen_ = shared_->version;
            return Ready<WatchChange>{};
        }
        if (shared_->owner_gone)
            return Ended{};
        shared_->parked = waker.clone();
        return Pending{};
    }
    void abandon() {
        Waker dropped;
        std::lock_guard lock(shared_->mutex);
        dropped = std::move(shared_->parked);
    }

  private:
    struct Shared {
        std::mutex mutex;
        std::uint64_t version = 0;
        bool owner_gone = false;
        Waker parked;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::uint64_t seen_ = 0;
};

} // namespace pomeli::engine::test
