// The UI's rule for live-history answers: an update counts only for the one request still
// pending, and only a page that carries the same request key is a success.
#pragma once

#include "zidaru-zozado/src/channel/live_history_messages.hpp"
#include "zidaru-zozado/src/worker/request_slot.hpp"

#include <optional>

namespace pomeli {

enum class LiveHistoryVerdict {
    dropped, // not the pending request's answer: nothing changes
    page,    // merge the page's rows and keep its `next_anchor`
    failed,  // the pending request failed: mark the live history failed
};

// Whether an answer's key is the pending request's: equal account ID, room ID and request
// number, and the very same cancel flag object, still clear.
bool answers_request(const engine::RequestTicket& pending, const engine::RequestTicket& answer);

LiveHistoryVerdict judge_live_history_update(const std::optional<engine::RequestTicket>& pending,
                                             const engine::LiveHistoryUpdate& update);

// What the UI applies in place of an answer when the request channel is closed: the
// request's key and no page.
engine::LiveHistoryUpdate local_live_history_failure(const engine::LiveHistoryRequest& request);

} // namespace pomeli
