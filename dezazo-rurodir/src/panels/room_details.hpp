// What the room details panel shows: the selected room's information and the member profile
// shown in place of the member list, with the texts they are drawn with.
#pragma once

#include "dezazo-rurodir/src/room_list/sidebar.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

// The profile of a member the details panel shows.
struct MemberProfile {
    enum class Kind : std::uint8_t { none, loading, loaded, failed };
    Kind kind = Kind::none;
    std::string user_id;
    std::optional<engine::ProfileDetails> profile; // with loaded
};

// The room information part of the panel, for a selected room that is not an invitation.
struct RoomDetailsInfo {
    RoomKey room;
    std::string name;       // normalised
    std::string count_text; // "1 membro", "3 membri"
    std::optional<std::string> topic;
    std::string_view encryption_text;
    std::string_view status_button;   // "Mostra messaggi di stato" or "Nascondi …"
    std::string_view redacted_button; // "Mostra messaggi eliminati" or "Nascondi …"

    friend bool operator==(const RoomDetailsInfo&, const RoomDetailsInfo&) = default;
};

// The encryption state as the room list keeps it: 0 not encrypted, 1 encrypted, 2 not
// confirmed yet.
std::uint8_t encryption_state(const RoomSummary& summary);
// Only the encrypted state reads as active: a state this window does not know is no proof of
// encryption, so it reads as not confirmed.
std::string_view encryption_text(std::uint8_t state);
std::string member_count_text(std::uint64_t count);
// Every run of white space (line breaks and tabs too) becomes one space, none at either end.
std::string normalise_name(std::string_view name);
// The letter of an avatar without a picture: the first character that is not "@", upper-cased
// with the full mapping (so "ß" gives "SS"); empty for a name of nothing but "@".
std::string avatar_initial(std::string_view name);

} // namespace pomeli
