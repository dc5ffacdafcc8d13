// The pieces of one room-list pass that need no server: the room order as the window gets it,
// and which rooms count as having new activity.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/sync/room_summaries.hpp"

#include <map>
#include <string>
#include <vector>

namespace pomeli::engine {

// One room of one sync update and the raw text of its newest timeline event there.
struct ActivityHint {
    std::string room_id;
    std::string event_text;
};

// Room ID to the newest event text last reported as activity.
using ActivityTable = std::map<std::string, std::string>;

// The room keys of `room_ids` in that order, skipping rooms that have no summary: the window
// can only place rooms it was told about.
std::vector<domain::RoomKey> room_order_list(const std::vector<std::string>& room_ids,
                                             const SummaryMap& summaries);

// The rooms to report as active: those with a summary whose newest event text differs from
// the one reported before. Forgets rooms that no longer have a summary.
std::vector<domain::RoomKey> collect_room_entries(ActivityTable& activity,
                                                  const SummaryMap& summaries,
                                                  const std::vector<ActivityHint>& hints);

} // namespace pomeli::engine
