// The text form of room keys, as kept in preference files.
#include "matrix-domain/src/room_key.hpp"

#include <charconv>

namespace pomeli::domain {

std::string room_key_text(const RoomKey& key) {
    return std::to_string(key.account_id) + "|" + key.room_id;
}

std::optional<RoomKey> parse_room_key_text(std::string_view text) {
    const auto bar = text.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == text.size())
        return std::nullopt;
    const std::string_view number = text.substr(0, bar);
    // One spelling per number, so that two texts never name the same key.
    if (number.size() > 1 && number.front() == '0')
        return std::nullopt;
    AccountId account_id = 0;
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), account_id);
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return RoomKey{std::string(text.substr(bar + 1)), account_id};
}

} // namespace pomeli::domain
