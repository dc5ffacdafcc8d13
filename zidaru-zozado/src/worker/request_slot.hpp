// Single-request slots: at most one outstanding request of one kind. Starting a request
// cancels the one before it through a flag that travels with the request to the worker, and
// a reply is applied only while the slot still holds the very request it answers.
#pragma once

#include "matrix-domain/src/room_key.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace pomeli::engine {

// Shared between the UI's slot and the request on its way to (or inside) the worker; it only
// ever goes from clear (0) to set (1).
using CancelFlag = std::shared_ptr<std::atomic<std::uint8_t>>;

struct RequestTicket {
    domain::RoomKey key; // key text = room ID, key number = local account ID
    CancelFlag cancel;
    std::uint64_t number = 0;

    bool cancelled() const { return cancel && cancel->load(std::memory_order_acquire) != 0; }
};

class RequestSlot {
  public:
    // Starts a request for `key`: cancels the one in flight, takes the next number.
    // Nothing once every 64-bit number has been given out; the slot then refuses for good.
    std::optional<RequestTicket> begin_request(domain::RoomKey key);

    // True when a reply carrying `ticket` may be applied: the slot still holds that request
    // (same key, same number, the very same flag object) and the flag is clear.
    bool matches(const RequestTicket& ticket) const;

    const std::optional<RequestTicket>& in_flight() const { return in_flight_; }
    // Forgets the request in flight without cancelling it (its reply has been applied).
    void clear() { in_flight_.reset(); }
    // Cancels and forgets the request in flight (the open room changed, say).
    void cancel();

    // For tests of the exhausted slot: the next number to be given out.
    void set_next_number_for_test(std::optional<std::uint64_t> next) { next_number_ = next; }

  private:
    std::optional<std::uint64_t> next_number_ = 0;
    std::optional<RequestTicket> in_flight_;
};

// Free-function spelling used throughout the engine and the desktop.
inline std::optional<RequestTicket> begin_request(RequestSlot& slot, domain::RoomKey key) {
    return slot.begin_request(std::move(key));
}

} // namespace pomeli::engine
