// What the engine tells the room list about one room. A record is sent again only when it
// differs from the one sent before, so equality has to see every field.
#pragma once

#include "matrix-domain/src/room_key.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::engine {

// How many members other than the signed-in user and the event's sender have their read
// receipt on one event.
struct ReceiptCount {
    std::string event_id;
    std::uint64_t readers = 0;

    friend bool operator==(const ReceiptCount&, const ReceiptCount&) = default;
};

struct RoomSummaryRecord {
    std::string room_id;
    domain::AccountId account_id = 0;
    std::string name;
    std::vector<ReceiptCount> receipt_counts; // ascending by event ID
    std::vector<std::string> space_children;  // ascending
    std::vector<std::string> tags;            // ascending
    std::optional<std::string> topic;
    std::optional<std::string> avatar_url;
    std::optional<std::string> preview;
    // Without `preview`: the room's last message is not known yet, so the room is not taken
    // for one without messages.
    bool latest_event_unknown = false;
    std::uint64_t joined_members = 0;
    std::uint64_t highlight_count = 0;
    bool is_invite = false;
    bool marked_unread = false;
    bool is_space = false;
    bool muted = false;
    // Absent while the room's state has not settled whether it is encrypted.
    std::optional<bool> encrypted;
    std::uint64_t unread_count = 0;

    // Field by field; lists by length and then in order (a reordered list is a change);
    // optionals equal when both are absent or both present and equal.
    friend bool operator==(const RoomSummaryRecord&, const RoomSummaryRecord&) = default;
};

bool room_summary_eq(const RoomSummaryRecord& a, const RoomSummaryRecord& b);

} // namespace pomeli::engine
