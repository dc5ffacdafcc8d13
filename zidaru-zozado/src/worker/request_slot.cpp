// Single-request slots and reply matching.
#include "zidaru-zozado/src/worker/request_slot.hpp"

#include <limits>
#include <utility>

namespace pomeli::engine {

std::optional<RequestTicket> RequestSlot::begin_request(domain::RoomKey key) {
    // Tested before cancel(), so a refused call leaves the request in flight untouched.
    if (!next_number_)
        return std::nullopt;
    cancel();
    const std::uint64_t number = *next_number_;
    // The largest number is still given out; adding 1 to it would wrap to 0 and repeat old
    // numbers.
    next_number_ = number == std::numeric_limits<std::uint64_t>::max()
                       ? std::nullopt
                       : std::optional<std::uint64_t>(number + 1);
    RequestTicket ticket{std::move(key), std::make_shared<std::atomic<std::uint8_t>>(0), number};
    in_flight_ = ticket;
    return ticket;
}

bool RequestSlot::matches(const RequestTicket& ticket) const {
    // Two null flags would compare equal below, so a ticket without a flag is turned away first.
    if (!in_flight_ || !ticket.cancel)
        return false;
    return in_flight_->number == ticket.number && in_flight_->key == ticket.key &&
           in_flight_->cancel == ticket.cancel && !ticket.cancelled();
}

void RequestSlot::cancel() {
    // Set before the reset drops this share; the release store pairs with the acquire load in
    // cancelled().
    if (in_flight_ && in_flight_->cancel)
        in_flight_->cancel->store(1, std::memory_order_release);
    in_flight_.reset();
}

} // namespace pomeli::engine
