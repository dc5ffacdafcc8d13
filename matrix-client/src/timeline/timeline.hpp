// A room's live timeline: the events sync delivered, oldest first, each with the read receipts
// that point at it. What history, local echoes and relations add comes with the event cache.
#pragma once

#include "matrix-client/src/rooms/room_info.hpp"
#include "matrix-client/src/timeline/timeline_event.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace pomeli::mx {

struct TimelineItem {
    // Stable for the item's life in this timeline, so a view can follow it across updates.
    std::uint64_t id = 0;
    TimelineEvent event;
    // The users whose latest read receipt in the room's main timeline is this event, sorted by
    // user ID; a user's public and private receipts count once, at the later of the two.
    std::vector<Receipt> read_receipts;

    bool operator==(const TimelineItem&) const = default;
};

class Timeline {
  public:
    explicit Timeline(std::string room_id) : room_id_(std::move(room_id)) {}

    const std::string& room_id() const { return room_id_; }
    // The items now, oldest first.
    const std::vector<TimelineItem>& items() const { return items_; }

  private:
    friend class RoomStore;

    std::string room_id_;
    std::vector<TimelineItem> items_;
    std::uint64_t next_id_ = 1;
};

} // namespace pomeli::mx
