// Feeding a live timeline from committed syncs: new events appended, a gap starting it over, and
// read receipts moved onto the events they now point at.
#include "matrix-client/src/timeline/timeline.hpp"

#include "matrix-client/src/rooms/room_entry.hpp"

#include <algorithm>

namespace pomeli::mx {
namespace {

// Replies in a thread show in the thread, not in the room's own timeline.
bool in_live_timeline(const TimelineEvent& event) {
    return !(event.relation && event.relation->rel_type == "m.thread");
}

// For each event of `items`, the receipts that sit on it: a user's latest receipt of either type
// in the main timeline (or an unthreaded one), where "latest" is the position of its event.
std::vector<std::vector<Receipt>> receipts_by_item(const std::vector<TimelineItem>& items,
                                                   const RoomData& data) {
    std::map<std::string_view, std::size_t> position;
    for (std::size_t i = 0; i < items.size(); ++i)
        position.emplace(items[i].event.event_id, i);
    std::map<std::string_view, std::pair<std::size_t, const Receipt*>> latest; // by user
    for (const auto& [key, receipt] : data.receipts) {
        if (receipt.thread.kind == ReceiptThread::Kind::thread)
            continue;
        const auto at = position.find(receipt.event_id);
        if (at == position.end())
            continue;
        auto [slot, inserted] = latest.try_emplace(receipt.user_id, at->second, &receipt);
        if (!inserted && at->second > slot->second.first)
            slot->second = {at->second, &receipt};
    }
    std::vector<std::vector<Receipt>> out(items.size());
    for (const auto& [user, place] : latest)
        out[place.first].push_back(*place.second); // users in order, so each list is sorted
    return out;
}

} // namespace

void Timeline::update(const RoomData& data, bool reset, const std::vector<TimelineEvent>& added) {
    auto items = items_.items();
    const auto make_item = [&](const TimelineEvent& event) {
        return TimelineItem{next_id_++, event, {}};
    };
    if (reset) {
        items.clear();
        for (const auto& event : data.recent)
            if (in_live_timeline(event))
                items.push_back(make_item(event));
    } else {
        for (const auto& event : added)
            if (in_live_timeline(event))
                items.push_back(make_item(event));
    }
    const auto receipts = receipts_by_item(items, data);
    for (std::size_t i = 0; i < items.size(); ++i)
        items[i].read_receipts = receipts[i];

    if (reset) {
        items_.reset(std::move(items));
        return;
    }
    // Subscribers see changed receipts as sets and the new events as one append.
    const auto old_size = items_.size();
    const auto current = items_.items();
    for (std::size_t i = 0; i < old_size; ++i)
        if (current[i].read_receipts != items[i].read_receipts)
            items_.set(i, items[i]);
    items_.append(std::vector<TimelineItem>(items.begin() + static_cast<std::ptrdiff_t>(old_size),
                                            items.end()));
}

} // namespace pomeli::mx
