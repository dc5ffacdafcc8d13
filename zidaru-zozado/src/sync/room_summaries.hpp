// The room summaries the window's room list is fed with, and their change detection: a pass
// over the rooms sends only the rooms that are new or changed, then the rooms that left.
#pragma once

#include "zidaru-zozado/src/channel/session_events.hpp"
#include "zidaru-zozado/src/sync/room_summary.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace pomeli::engine {

// By room ID, in byte order.
using SummaryMap = std::map<std::string, RoomSummaryRecord>;

// True when `remembered` has no record for the room or a different one.
bool summary_changed(const SummaryMap& remembered, const std::string& room_id,
                     const RoomSummaryRecord& fresh);

// One `RoomUpdated` per new or changed room, in the fresh map's order.
std::vector<SessionEvent> changed_summaries(const SummaryMap& fresh, const SummaryMap& remembered);

// One `RoomRemoved` per remembered room the fresh map lacks, in the remembered map's order,
// carrying the remembered record's room and account.
std::vector<SessionEvent> removed_rooms(const SummaryMap& remembered, const SummaryMap& fresh);

// The updates, then the removals; `remembered` becomes `fresh`. Whoever calls this owns the
// events: the remembered map now says the window has them.
std::vector<SessionEvent> detect_summary_changes(SummaryMap fresh, SummaryMap& remembered);

// The keys of an ordered map written out as text, sorted by bytes.
template <class Map, class ToText>
std::vector<std::string> collect_sorted(const Map& map, ToText text) {
    std::vector<std::string> out;
    out.reserve(map.size());
    for (const auto& [key, value] : map)
        out.emplace_back(text(key));
    std::ranges::stable_sort(out);
    return out;
}

} // namespace pomeli::engine
