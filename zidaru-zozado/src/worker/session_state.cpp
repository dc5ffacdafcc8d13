// The session state.
#include "zidaru-zozado/src/worker/session_state.hpp"

#include <utility>

namespace pomeli::engine {

SessionState new_session_state(AccountSession session, domain::AccountId account_id) {
    SessionState state;
    state.account = std::move(session);
    state.account_id = account_id;
    // The member starts null; the command and room-sync loops later copy this pointer and so share
    // one cache.
    state.timelines = std::make_shared<TimelineCache>();
    return state;
}

} // namespace pomeli::engine
