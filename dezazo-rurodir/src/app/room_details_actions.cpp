// The room details panel's model over the shell: the member list's answers and the panel
// switches.
#include "dezazo-rurodir/src/app/room_details_actions.hpp"

#include "dezazo-rurodir/src/settings/room_prefs.hpp"

namespace pomeli {
namespace {

constexpr std::string_view text_show_status = "Mostra messaggi di stato";
constexpr std::string_view text_hide_status = "Nascondi messaggi di stato";
constexpr std::string_view text_show_redacted = "Mostra messaggi eliminati";
constexpr std::string_view text_hide_redacted = "Nascondi messaggi eliminati";

// Gives nullptr both without a selection and for an invitation, so the functions below treat the
// two cases alike.
const RoomEntry* selected_joined(const Shell& shell) {
    const RoomEntry* selected = selected_room(shell.nav.sidebar);
    if (!selected || selected->summary.is_invite)
        return nullptr;
    return selected;
}

} // namespace

std::optional<RoomDetailsInfo> room_details_info(const Shell& shell) {
    const RoomEntry* room = selected_joined(shell);
    if (!room)
        return std::nullopt;
    const RoomSummary& summary = room->summary;
    const RoomKey key = room->key();
    RoomDetailsInfo info;
    info.room = key;
    info.name = normalise_name(summary.name);
    info.count_text = member_count_text(summary.joined_members);
    info.topic = summary.topic;
    info.encryption_text = encryption_text(encryption_state(summary));
    // The label names what a click will do, not the present state: a room that hides its status
    // messages offers "Mostra".
    info.status_button =
        room_hides_status(shell.room_prefs, key) ? text_show_status : text_hide_status;
    // The general setting is passed along with the room's preferences, so both take part in
    // choosing this label.
    info.redacted_button = room_hides_deleted(shell.room_prefs, key, shell.settings.hide_deleted)
                               ? text_show_redacted
                               : text_hide_redacted;
    return info;
}

// The reference points into the shell and the next accepted member list replaces what it refers
// to, so callers should not keep its elements across a pump pass.
const std::vector<RoomMember>& open_room_members(const Shell& shell) {
    // Static, so that the returned reference stays valid after the call.
    static const std::vector<RoomMember> none;
    if (shell.members_room != shell.nav.open_room)
        return none;
    return shell.members;
}

bool apply_member_list(Shell& shell, const engine::command_result::MemberList& result) {
    // The answers come in the order of the requests, so a room left behind can still answer
    // after the next room was asked for; its members are not this room's.
    if (result.room != shell.nav.open_room)
        return false;
    std::vector<RoomMember> members;
    // A failed load skips this block and leaves the new list empty. The room is still recorded
    // below, so an earlier list cannot remain on show.
    if (result.members) {
        members.reserve(result.members->size());
        for (const engine::UserEntry& entry : *result.members)
            members.push_back(room_member_of(entry));
    }
    // Compared before the move below empties the local list. The first answer for a room counts as
    // a change even when both lists are empty, because the recorded room differs.
    const bool changed = shell.members_room != result.room || shell.members != members;
    shell.members = std::move(members);
    shell.members_room = result.room;
    return changed;
}

// The flag is set before sync_open_room runs, so that call works on the navigation state with the
// panel's new value.
void set_details_open(Shell& shell, bool open) {
    shell.nav.details_open = open;
    shell.member_profile = MemberProfile{};
    sync_open_room(shell.nav);
}

bool toggle_details_key(Shell& shell) {
    const NavigationState& nav = shell.nav;
    if (!nav.has_account || nav.notifications_open || nav.devices_open)
        return false;
    // Closing is tried first and needs no selection. With an invitation selected and the panel
    // closed nothing opens, yet the key still counts as used and true is returned.
    if (nav.details_open)
        set_details_open(shell, false);
    else if (selected_joined(shell))
        set_details_open(shell, true);
    return true;
}

std::optional<std::string> room_id_to_copy(const Shell& shell) {
    if (const RoomEntry* room = selected_joined(shell))
        return room->summary.room_id;
    return std::nullopt;
}

void close_member_profile(Shell& shell) {
    shell.member_profile = MemberProfile{};
}

} // namespace pomeli
