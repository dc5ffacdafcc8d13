// The state of a started session: the account session it runs on, the local account ID its
// messages carry, and what the room list was last told.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/session/account_session.hpp"
#include "zidaru-zozado/src/sync/room_summary.hpp"

#include <map>
#include <set>
#include <string>

namespace pomeli::engine {

struct SessionState {
    AccountSession account;
    domain::AccountId account_id = 0;
    std::map<std::string, RoomSummaryRecord> last_summaries; // by room ID
    std::set<std::string> tracked_rooms;
};

SessionState new_session_state(AccountSession session, domain::AccountId account_id);

} // namespace pomeli::engine
