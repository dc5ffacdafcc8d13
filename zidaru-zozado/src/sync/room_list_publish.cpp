// Room order and activity of a room-list pass.
#include "zidaru-zozado/src/sync/room_list_publish.hpp"

#include <iterator>

namespace pomeli::engine {

// Each key is taken from the summary record found, not from the ID asked for. The result keeps the
// input's order and repeats, so an ID given twice yields two keys.
std::vector<domain::RoomKey> room_order_list(const std::vector<std::string>& room_ids,
                                             const SummaryMap& summaries) {
    std::vector<domain::RoomKey> order;
    order.reserve(room_ids.size());
    for (const auto& room_id : room_ids)
        if (const auto it = summaries.find(room_id); it != summaries.end())
            order.push_back(domain::RoomKey{it->second.room_id, it->second.account_id});
    return order;
}

std::vector<domain::RoomKey> collect_room_entries(ActivityTable& activity,
                                                  const SummaryMap& summaries,
                                                  const std::vector<ActivityHint>& hints) {
    // Both are in room ID order: one walk beside the other, not a lookup per room, as this runs
    // after every answer.
    auto summary = summaries.begin();
    // With activity {a, c} and summaries {a, b}, `a` stays, the walk moves past `b`, and `c` is
    // erased because no summary is left to match it.
    for (auto it = activity.begin(); it != activity.end();) {
        while (summary != summaries.end() && summary->first < it->first)
            ++summary;
        if (summary != summaries.end() && summary->first == it->first)
            ++it;
        else
            it = activity.erase(it);
    }
    std::vector<domain::RoomKey> active;
    for (const auto& hint : hints) {
        const auto summary = summaries.find(hint.room_id);
        if (summary == summaries.end())
            continue;
        // A room without an entry is stored and reported at once. For a known room `try_emplace`
        // changes nothing, so the stored text is compared with the hint's and replaced only when
        // they differ.
        auto [seen, inserted] = activity.try_emplace(hint.room_id, hint.event_text);
        if (!inserted) {
            if (seen->second == hint.event_text)
                continue;
            seen->second = hint.event_text;
        }
        active.push_back(domain::RoomKey{summary->second.room_id, summary->second.account_id});
    }
    return active;
}

} // namespace pomeli::engine
