// What the desktop can do to a message the send queue still holds: send it again, cancel it or
// give it new text. Each call looks the message up at once on the caller's thread and starts
// its work on the session's runtime; what comes of it reaches the desktop as outbox reports.
#pragma once

#include "zidaru-zozado/src/channel/outbox_messages.hpp"
#include "zidaru-zozado/src/outbox/outbox.hpp"

#include <string_view>
#include <vector>

namespace pomeli::engine {

class OutboxControl {
  public:
    explicit OutboxControl(Outbox outbox) : outbox_(std::move(outbox)) {}

    // Each is false, with nothing started, for a message the session does not hold (sent,
    // cancelled, or another session's).
    bool outbox_retry(std::string_view transaction_id);
    bool outbox_cancel(std::string_view transaction_id);
    // Also false for a text that is blank once white space is trimmed.
    bool outbox_edit(std::string_view transaction_id, std::string_view text,
                     std::vector<Mention> mentions);

  private:
    Outbox outbox_;
};

} // namespace pomeli::engine
