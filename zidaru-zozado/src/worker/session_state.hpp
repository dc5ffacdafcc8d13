// The state of a started session: the account session it runs on, the local account ID its
// messages carry, what the room list was last told, and the timelines its tasks share.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/session/account_session.hpp"
#include "zidaru-zozado/src/sync/room_summary.hpp"
#include "zidaru-zozado/src/sync/timeline_cache.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace pomeli::mx {
struct PushRuleSet;
}

namespace pomeli::engine {

struct SessionState {
    AccountSession account;
    domain::AccountId account_id = 0;
    std::map<std::string, RoomSummaryRecord> last_summaries; // by room ID
    std::set<std::string> tracked_rooms;
    // The push rules the remembered summaries were made under: a change of them may mute or
    // unmute rooms that no answer names.
    std::optional<nlohmann::json> summary_push_rules;
    // Those rules as read, so that a pass over unchanged rules does not read them again.
    std::shared_ptr<const mx::PushRuleSet> summary_rules;
    // How many room records the summary passes have built, so tests and benchmarks can see that
    // a pass takes only the rooms that changed.
    std::uint64_t summarized_rooms = 0;
    std::shared_ptr<TimelineCache> timelines; // empty at the start
};

SessionState new_session_state(AccountSession session, domain::AccountId account_id);

} // namespace pomeli::engine
