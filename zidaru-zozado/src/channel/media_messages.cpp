// The media loop's rule for dropping requests it takes.
#include "zidaru-zozado/src/channel/media_messages.hpp"

namespace pomeli::engine {
namespace {

// Looks up the ticket inside a media message and decides from it and the stop flag whether a
// request is dropped.
template <class Variant> const RequestTicket* ticket_of(const Variant& message) {
    return std::visit(
        [](const auto& m) -> const RequestTicket* {
            // Chosen per alternative at compile time; the pointer refers into `message` and is
            // valid only while that alternative lives.
            if constexpr (requires { m.ticket; })
                return &m.ticket;
            else
                return nullptr;
        },
        message);
}

} // namespace

const RequestTicket* media_ticket(const MediaRequest& request) {
    return ticket_of(request);
}

const RequestTicket* media_ticket(const MediaResult& result) {
    return ticket_of(result);
}

bool media_request_dropped(const MediaRequest& request, bool stop_set) {
    if (std::holds_alternative<media_request::SendImage>(request))
        return false;
    // `stop_set` is deliberately not consulted for this type.
    if (const auto* fetch = std::get_if<media_request::BackgroundFetch>(&request))
        return fetch->ticket.cancelled();
    // The dereference relies on the first check: `SendImage`, the one request without a ticket,
    // has already returned.
    return stop_set || media_ticket(request)->cancelled();
}

bool send_image_text_acceptable(std::string_view text) {
    return text.size() >= min_send_image_text_bytes && text.size() <= max_send_image_text_bytes;
}

} // namespace pomeli::engine
