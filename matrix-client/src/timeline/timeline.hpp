// A room's live timeline: the events sync delivered, oldest first, each with the read receipts
// that point at it, followed as a list of items. History, local echoes, relations and threads
// come with the event cache and extend what an item is.
#pragma once

#include "matrix-client/src/core/observable.hpp"
#include "matrix-client/src/rooms/room_info.hpp"
#include "matrix-client/src/timeline/timeline_event.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pomeli::mx {

struct RoomData;

struct TimelineItem {
    // Stable for the item's life in this timeline, so a view can follow it across updates.
    std::uint64_t id = 0;
    TimelineEvent event;
    // The users whose read receipt in the room's main timeline is at this event, sorted by user
    // ID: each user once, at the later of their public and private receipts (only the account's
    // own private one is ever known).
    std::vector<Receipt> read_receipts;

    bool operator==(const TimelineItem&) const = default;
};

class Timeline {
  public:
    explicit Timeline(std::string room_id) : room_id_(std::move(room_id)) {}
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    const std::string& room_id() const { return room_id_; }
    // The items now, oldest first.
    std::vector<TimelineItem> items() const { return items_.items(); }
    // The items now and, from then on, their changes as list diffs.
    ObservableList<TimelineItem>::Subscribed<UpdateStream<ListDiff<TimelineItem>>>
    subscribe(boost::asio::any_io_executor executor) {
        return items_.subscribe(std::move(executor));
    }

    // Brings the items up to the room's data after a committed sync: all again from its recent
    // events after a gap (`reset`), else the added events at the end; then the receipts.
    void update(const RoomData& data, bool reset, const std::vector<TimelineEvent>& added);

  private:
    std::string room_id_;
    ObservableList<TimelineItem> items_;
    std::uint64_t next_id_ = 1;
};

} // namespace pomeli::mx
