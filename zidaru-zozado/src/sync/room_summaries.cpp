// Room summaries and their change detection.
#include "zidaru-zozado/src/sync/room_summaries.hpp"

#include <utility>

namespace pomeli::engine {

bool summary_changed(const SummaryMap& remembered, const std::string& room_id,
                     const RoomSummaryRecord& fresh) {
    const auto it = remembered.find(room_id);
    return it == remembered.end() || !room_summary_eq(it->second, fresh);
}

std::vector<SessionEvent> changed_summaries(const SummaryMap& fresh, const SummaryMap& remembered) {
    std::vector<SessionEvent> events;
    for (const auto& [room_id, summary] : fresh)
        if (summary_changed(remembered, room_id, summary))
            events.emplace_back(session_event::RoomUpdated{summary});
    return events;
}

std::vector<SessionEvent> removed_rooms(const SummaryMap& remembered, const SummaryMap& fresh) {
    std::vector<SessionEvent> events;
    for (const auto& [room_id, summary] : remembered)
        if (!fresh.contains(room_id))
            events.emplace_back(session_event::RoomRemoved{summary.room_id, summary.account_id});
    return events;
}

std::vector<SessionEvent> detect_summary_changes(SummaryMap fresh, SummaryMap& remembered) {
    std::vector<SessionEvent> events = changed_summaries(fresh, remembered);
    auto removals = removed_rooms(remembered, fresh);
    events.insert(events.end(), std::make_move_iterator(removals.begin()),
                  std::make_move_iterator(removals.end()));
    remembered = std::move(fresh);
    return events;
}

} // namespace pomeli::engine
