// Where a deferred answer waits until its connection picks it up. Internal to the server.
#pragma once

#include "testing/homeserver/http_message.hpp"
#include "testing/homeserver/router.hpp"

#include <functional>
#include <mutex>
#include <optional>

namespace pomeli::testing {

struct Responder::Slot {
    std::mutex mutex;
    std::optional<HttpResponse> response;
    bool answered = false;
    // Set by the connection while it waits; it wakes the connection on the server's thread.
    // Cleared when the connection ends, so a late answer never reaches a dead connection.
    std::function<void()> wake;

    void answer(HttpResponse reply) {
        std::lock_guard lock(mutex);
        if (answered)
            return;
        answered = true;
        response = std::move(reply);
        // Called under the lock so that the connection cannot end (and clear `wake`) while
        // the wake-up is being posted to its executor.
        if (wake)
            wake();
    }

    std::optional<HttpResponse> take() {
        std::lock_guard lock(mutex);
        return std::exchange(response, std::nullopt);
    }

    void set_wake(std::function<void()> callback) {
        std::lock_guard lock(mutex);
        wake = std::move(callback);
    }
};

} // namespace pomeli::testing
