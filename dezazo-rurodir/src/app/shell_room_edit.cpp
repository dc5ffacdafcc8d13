// The room edit dialog's operations on the shell.
#include "dezazo-rurodir/src/app/shell_room_edit.hpp"

#include "dezazo-rurodir/src/signin/credential_input.hpp"
#include "matrix-domain/src/invariant.hpp"

#include <utility>

namespace pomeli {
namespace {

std::uint64_t next_number(RoomEditSlot& slot) {
    return domain::next_or_exhausted(slot.last_number, "Room edit number");
}

// The text a field opened on `text` holds: one it refuses (a control character, too long) leaves
// it empty, and a save compares against what the user was shown, so a name the field could not
// hold is not sent as an empty one when only the topic changed.
std::string shown_in_field(const std::string& text) {
    CredentialInput probe;
    return probe.commit_field_text(std::nullopt, text) ? text : std::string();
}

} // namespace

bool open_room_edit(Shell& shell) {
    const RoomEntry* selected = selected_room(shell.nav.sidebar);
    if (!selected || selected->summary.is_invite)
        return false;
    RoomEditState state;
    state.room = selected->key();
    state.initial_name = shown_in_field(selected->summary.name);
    state.initial_topic = shown_in_field(selected->summary.topic.value_or(std::string()));
    state.opening = next_number(shell.room_edit);
    shell.room_edit.dialog = std::move(state);
    return true;
}

bool submit_room_edit(Shell& shell, std::string_view name_text, std::string_view topic_text) {
    auto& dialog = shell.room_edit.dialog;
    if (!dialog || dialog->busy || shell.active.pending_command)
        return false;
    auto command = edit_room_command(*dialog, name_text, topic_text);
    if (!command)
        return false;
    if (!shell.active.link.commands) {
        // Without a worker (the offline demonstration) no answer would ever come and the dialog
        // would stay busy: the save fails here, as it does when the worker is gone.
        dialog->status = engine::OperationFailure::not_found;
        return true;
    }
    dialog->request = next_number(shell.room_edit);
    command->request = dialog->request;
    dialog->busy = true;
    dialog->status.reset();
    dialog->fields_enabled = false;
    shell.active.pending_command = std::move(*command);
    return true;
}

void cancel_room_edit(Shell& shell) {
    shell.room_edit.dialog.reset();
}

bool set_room_edit_avatar(Shell& shell, std::uint64_t opening,
                          const std::vector<std::filesystem::path>& paths) {
    auto& dialog = shell.room_edit.dialog;
    if (!dialog || dialog->opening != opening)
        return false;
    if (paths.empty())
        dialog->avatar.reset();
    else
        dialog->avatar = paths.front();
    return true;
}

bool apply_room_edited(Shell& shell, const engine::command_result::RoomEdited& result) {
    auto& dialog = shell.room_edit.dialog;
    if (!dialog || !dialog->busy || dialog->request != result.request)
        return false;
    if (result.outcome == engine::OperationFailure::done) {
        dialog.reset();
        return true;
    }
    dialog->busy = false;
    dialog->status = result.outcome;
    dialog->fields_enabled = true;
    return true;
}

} // namespace pomeli
