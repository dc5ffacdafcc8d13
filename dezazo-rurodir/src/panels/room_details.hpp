// What the room details panel shows and what its buttons do to the shell: the selected room's
// information, the member list the engine delivered for the open room, and the member profile
// shown in place of both. Plain functions over the shell; the widget is room_details_view.
#pragma once

#include "dezazo-rurodir/src/app/shell.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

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

// The information part for the room selected in the room list; none without a selection or for
// an invitation, when the panel is empty.
std::optional<RoomDetailsInfo> room_details_info(const Shell& shell);

// The members the panel lists: the engine's last answer, while it is the open room's.
const std::vector<RoomMember>& open_room_members(const Shell& shell);

// The engine's member list: replaces the whole list, or empties it when the members could not be
// loaded. An answer for a room that is no longer open is dropped. True when the list changed.
bool apply_member_list(Shell& shell, const engine::command_result::MemberList& result);

// Opens or closes the panel; either way the member profile goes.
void set_details_open(Shell& shell, bool open);
// The details key: closes an open panel, opens it on a selected room that is not an
// invitation. Only with a session and neither the notifications nor the device page shown;
// false when the key is not the panel's now.
bool toggle_details_key(Shell& shell);
// The room ID "Copia ID" puts on the clipboard: the selected room's, none for an invitation.
std::optional<std::string> room_id_to_copy(const Shell& shell);
// "profile-back".
void close_member_profile(Shell& shell);

} // namespace pomeli
