// Accepting live-history updates.
#include "dezazo-rurodir/src/timeline/live_history.hpp"

namespace pomeli {

bool answers_request(const engine::RequestTicket& pending, const engine::RequestTicket& answer) {
    if (!pending.cancel || answer.cancel != pending.cancel || answer.cancelled())
        return false;
    return answer.key.account_id == pending.key.account_id &&
           answer.key.room_id == pending.key.room_id && answer.number == pending.number;
}

LiveHistoryVerdict judge_live_history_update(const std::optional<engine::RequestTicket>& pending,
                                             const engine::LiveHistoryUpdate& update) {
    if (!pending || !answers_request(*pending, update.ticket))
        return LiveHistoryVerdict::dropped;
    if (!update.page || !answers_request(*pending, update.page->ticket))
        return LiveHistoryVerdict::failed;
    return LiveHistoryVerdict::page;
}

engine::LiveHistoryUpdate local_live_history_failure(const engine::LiveHistoryRequest& request) {
    return engine::LiveHistoryUpdate{request.ticket, std::nullopt};
}

} // namespace pomeli
