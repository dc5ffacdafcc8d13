// Turning the items of a room's or a thread's timeline into the rows the window shows: one row
// per message or shown state change, every text already in its final Italian form.
#pragma once

#include "zidaru-zozado/src/channel/history_rows.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {
class Client;
class Room;
class Timeline;
struct RoomMember;
struct TimelineItem;
} // namespace pomeli::mx

namespace pomeli::engine {

// The rows of one timeline snapshot, each with its reactions.
using EventRows = RowPage;

// What the rows need to know of the room beside the items.
struct RowSource {
    std::string own_user_id;
    std::function<std::optional<mx::RoomMember>(std::string_view user_id)> member;
    // Asked only when a creation event is met.
    std::function<bool()> is_direct;
};

// The signed-in user of the client; empty without a session.
std::string own_user_id(const mx::Client& client);

// The member as a row shows it; the user ID alone when the room does not know them.
MemberProfile member_profile(const mx::Room& room, std::string_view user_id);

// The rows of `items`, oldest first, with their reactions; the start marker among them sets
// `reached_start`. Items that show nothing (calls, state the window does not describe, a local
// echo the server has not taken yet) yield no row.
EventRows rows_from_items(const std::vector<mx::TimelineItem>& items, const RowSource& source);

// At most the newest `newest` rows of some items, and whether older ones were left out.
struct NewestRows {
    EventRows rows;
    bool older_left_out = false;
};

// The newest rows of `items`, oldest first, found from the end: a page of the newest history
// costs its own rows, however long the timeline has grown. The start marker is met, and sets
// `reached_start`, only when no older row was left out.
NewestRows newest_rows_from_items(const std::vector<mx::TimelineItem>& items,
                                  const RowSource& source, std::size_t newest);

// The rows of one snapshot of the timeline; later changes of the timeline do not affect them.
EventRows build_timeline_rows(const mx::Room& room, const mx::Timeline& timeline,
                              std::string_view own_user_id);
NewestRows build_newest_timeline_rows(const mx::Room& room, const mx::Timeline& timeline,
                                      std::string_view own_user_id, std::size_t newest);

} // namespace pomeli::engine
