// The room summary record the engine sends in a room update, as the room list reads it.
// Kept here only until the engine's own message types are merged; it then gives way to theirs.
#pragma once

#include "matrix-domain/room_key.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pomeli {

struct RoomSummary {
    std::string room_id;
    domain::AccountId account_id = 0;
    std::string name;
    std::vector<std::string> children;
    std::vector<std::string> tags;
    std::optional<std::string> topic;
    std::optional<std::string> avatar;
    std::optional<std::string> preview;
    std::uint64_t member_count = 0;
    std::uint64_t highlight_count = 0;
    bool is_invite = false;
    bool marked_unread = false;
    bool is_space = false;
    std::uint64_t unread_count = 0;

    friend bool operator==(const RoomSummary&, const RoomSummary&) = default;
};

} // namespace pomeli
