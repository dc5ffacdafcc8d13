// The state of a started session: the account session it runs on, the local account ID its
// messages carry, what the room list was last told, and the timelines its tasks share.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/session/account_session.hpp"
#include "zidaru-zozado/src/sync/room_summary.hpp"
#include "zidaru-zozado/src/sync/timeline_cache.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace pomeli::engine {

struct SessionState {
    AccountSession account;
    domain::AccountId account_id = 0;
    std::map<std::string, RoomSummaryRecord> last_summaries; // by room ID
    std::set<std::string> tracked_rooms;
    std::shared_ptr<TimelineCache> timelines; // empty at the start
};

SessionState new_session_state(AccountSession session, domain::AccountId account_id);

} // namespace pomeli::engine
