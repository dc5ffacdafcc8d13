// What the room details panel's buttons and answers do to the shell: the selected room's
// information, the member list the engine delivered for the open room, and the panel switches.
#pragma once

#include "dezazo-rurodir/src/app/shell.hpp"
#include "dezazo-rurodir/src/panels/room_details.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pomeli {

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
