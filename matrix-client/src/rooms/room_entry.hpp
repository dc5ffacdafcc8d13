// What the rooms store keeps of one room, in memory and (as its record) in the state store. The
// rooms area's own header.
#pragma once

#include "matrix-client/src/rooms/room_info.hpp"

#include <nlohmann/json.hpp>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace pomeli::mx {

class Timeline;

// A user's receipt is replaced by their next one of the same type in the same timeline.
using ReceiptKey = std::tuple<std::string, ReceiptType, ReceiptThread>; // user, type, thread

struct RoomData {
    std::string room_id;
    Membership membership = Membership::joined;
    // Current state by (type, state key): whole events, so a member's name and its sender stay.
    std::map<std::pair<std::string, std::string>, nlohmann::json> state;
    // What the server computed for the room, kept as it last said.
    std::optional<std::string> server_name;
    std::optional<std::string> server_avatar;
    std::vector<RoomHero> heroes;
    std::optional<bool> is_dm;
    std::uint64_t joined_count = 0;
    std::uint64_t invited_count = 0;
    std::uint64_t notification_count = 0;
    std::uint64_t highlight_count = 0;
    std::optional<std::int64_t> bump_stamp;
    std::map<std::string, nlohmann::json> account_data; // room account data by type
    std::map<ReceiptKey, Receipt> receipts;
    // The newest events sync delivered, oldest first; bounded, as the timeline in memory.
    std::deque<TimelineEvent> recent;
    // Whether the account's m.direct lists the room, and under whom.
    std::vector<std::string> direct_targets;

    bool operator==(const RoomData&) const = default;
};

// What is worked out of the data, kept beside it so handles read it without recomputing.
struct RoomEntry {
    RoomData data;
    RoomInfo info;
    std::map<std::string, RoomMember, std::less<>> members;
    // Made on first use, fed on every commit that adds events or receipts.
    mutable std::shared_ptr<Timeline> timeline;
};

} // namespace pomeli::mx
