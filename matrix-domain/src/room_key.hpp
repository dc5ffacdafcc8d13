// A room as seen by one local account: the Matrix room ID together with the local account ID.
// The same room joined by two local accounts is two rooms in the window.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli::domain {

// The local account ID: the account catalog entry's id.
using AccountId = std::uint64_t;

struct RoomKey {
    std::string room_id;
    AccountId account_id = 0;

    friend bool operator==(const RoomKey&, const RoomKey&) = default;
    friend auto operator<=>(const RoomKey&, const RoomKey&) = default;
};

// The stored text form: the account ID in decimal, "|", then the room ID.
std::string room_key_text(const RoomKey& key);
// Reads the stored text form back; nothing for anything else (no "|", a non-canonical
// or out-of-range account number, an empty room ID).
std::optional<RoomKey> parse_room_key_text(std::string_view text);

} // namespace pomeli::domain
