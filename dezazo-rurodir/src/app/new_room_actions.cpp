// The new-room dialog's operations on the shell: requests, answers and keys.
#include "dezazo-rurodir/src/app/new_room_actions.hpp"

#include "matrix-domain/src/invariant.hpp"

#include <utility>

namespace pomeli {
namespace {

namespace cmd = engine::command;
namespace res = engine::command_result;
using Kind = NewRoomFocus::Kind;

// Turns the dialog's keys and clicks into engine commands, and the engine's answers into changes
// of the dialog or the open room. Each command sent here carries a fresh number that the dialog
// remembers, and its answer counts only while the dialog is busy with that number. Commands share
// one pending slot, so the senders first check that the slot is free and the dialog idle. User
// searches go another way: open_user_search only says what to ask, and their answers are matched
// by the dialog's state instead of a number.
std::uint64_t next_number(Shell& shell) {
    return domain::next_or_exhausted(shell.new_room_serial, "New room request");
}

// The dialog takes the slot for its request and waits for that number.
void send_request(Shell& shell, engine::Command command, std::uint64_t number, bool lock_fields) {
    // The caller must have an open dialog and a free slot: neither is checked here, and a waiting
    // command would be overwritten.
    NewRoomDialog& dialog = *shell.new_room;
    dialog.busy = true;
    dialog.error.reset();
    dialog.awaiting = number;
    if (lock_fields)
        dialog.fields_enabled = false;
    shell.active.pending_command = std::move(command);
}

// A dialog that asked with number 5 and was then closed and opened again is not busy, so answer 5
// is dropped. Once it asks anew it waits for a different number.
bool waits_for(const Shell& shell, std::uint64_t request) {
    return shell.new_room && shell.new_room->busy && shell.new_room->awaiting == request;
}

} // namespace

void open_new_room_dialog(Shell& shell, NewRoomMode mode) {
    if (shell.menu.open)
        (void)set_menu_open(shell, false);
    shell.new_room = new_room_dialog(mode, next_number(shell));
    // A fresh dialog has asked nothing yet: its first query goes out even when it repeats the
    // last one, and the engine's news of an earlier dialog's search is not shown here.
    shell.active.last_user_search.reset();
}

void close_new_room_dialog(Shell& shell) {
    // A command already in the slot is left there. Its answer then finds no waiting dialog, so a
    // room it made or joined is not opened from here.
    shell.new_room.reset();
}

bool submit_new_room_dialog(Shell& shell) {
    if (!shell.new_room)
        return false;
    NewRoomDialog& dialog = *shell.new_room;
    const std::string text = new_room_field_text(dialog, 0);
    std::string target = text;
    // A selected user wins over the typed text: with "ann" typed and a row selected, the row's
    // user gets the chat.
    if (dialog.mode == NewRoomMode::chat)
        if (auto hit = selected_new_room_hit(dialog.lookup))
            target = std::move(*hit);
    // Checked before a number is taken, so a refused submit changes nothing.
    if (dialog.busy || target.empty() || shell.active.pending_command)
        return false;
    const std::uint64_t number = next_number(shell);
    switch (dialog.mode) {
    case NewRoomMode::join:
        // "#tea" is joined directly, while "tea" becomes a directory search.
        if (text.starts_with('!') || text.starts_with('#')) {
            send_request(shell, cmd::JoinByAddress{text, number}, number, true);
        } else {
            // The old results go before the new search, so they are not left on show if it fails.
            dialog.directory.reset();
            send_request(shell, cmd::SearchDirectory{text, number}, number, true);
        }
        return true;
    case NewRoomMode::chat:
        send_request(shell, cmd::OpenDirectChat{std::move(target), number}, number, true);
        return true;
    case NewRoomMode::room: {
        // An empty topic field is sent as no topic, not as an empty one.
        std::optional<std::string> topic = new_room_field_text(dialog, 1);
        if (topic->empty())
            topic.reset();
        send_request(shell,
                     cmd::CreateRoom{text, std::move(topic),
                                     static_cast<std::uint8_t>(dialog.is_public ? 1 : 0), number},
                     number, true);
        return true;
    }
    }
    return false;
}

bool choose_new_room_hit(Shell& shell, std::size_t index) {
    if (!shell.new_room)
        return false;
    NewRoomDialog& dialog = *shell.new_room;
    // The index comes from a drawn row, and the results may have been replaced or dropped since.
    if (!dialog.directory || index >= dialog.directory->size() || dialog.busy ||
        shell.active.pending_command)
        return false;
    const engine::DirectoryEntry& entry = (*dialog.directory)[index];
    const std::uint64_t number = next_number(shell);
    // The entry points into the dialog's results, which send_request leaves in place.
    send_request(shell, cmd::JoinByAddress{entry.alias.value_or(entry.room_id), number}, number,
                 false);
    return true;
}

bool submit_new_chat_hit(Shell& shell, std::size_t index) {
    if (!shell.new_room)
        return false;
    clamp_new_room_hit(shell.new_room->lookup, index);
    (void)submit_new_room_dialog(shell);
    // True even when the submit was refused, because the selection may have moved and needs
    // drawing.
    return true;
}

bool toggle_new_room_public(Shell& shell) {
    if (!shell.new_room)
        return false;
    shell.new_room->is_public = !shell.new_room->is_public;
    return true;
}

bool set_new_room_scope(Shell& shell, engine::UserSearchScope scope) {
    if (!shell.new_room)
        return false;
    UserLookup& lookup = shell.new_room->lookup;
    if (lookup.scope_offered)
        lookup.scope = scope;
    // True for any open dialog, even when the scope was not offered and so stayed the same.
    return true;
}

// The tests go from the particular to the general. Enter on cancel or on a directory row must be
// caught before the last test, where enter submits from anywhere else.
NewRoomKeyOutcome new_room_key_down(Shell& shell, std::string_view key, bool shift,
                                    NewRoomFocus focused) {
    if (!shell.new_room)
        return {};
    NewRoomDialog& dialog = *shell.new_room;
    const NewRoomKeyOutcome handled{.handled = true, .closed = false, .focus = std::nullopt};
    if (key == "tab")
        return {
            .handled = true, .closed = false, .focus = next_new_room_focus(dialog, focused, shift)};
    const bool press = key == "enter" || key == "space";
    // Closing does not look at busy, so the user can leave a request that is slow to answer.
    if (key == "escape" || (press && focused.kind == Kind::cancel)) {
        close_new_room_dialog(shell);
        return {.handled = true, .closed = true, .focus = std::nullopt};
    }
    // Counts as handled even if the join is refused, so the key does not go on to submit the
    // dialog.
    if (press && focused.kind == Kind::directory_row) {
        (void)choose_new_room_hit(shell, focused.index);
        return handled;
    }
    // A switch flips with space only; enter submits from it as from any other field, so a
    // second enter never makes a room other than the one the dialog showed.
    if (key == "space" && focused.kind == Kind::public_switch) {
        (void)toggle_new_room_public(shell);
        return handled;
    }
    // The move itself says whether the key was used; if not, the arrow keeps its ordinary effect.
    if ((key == "up" || key == "down") && dialog.mode == NewRoomMode::chat)
        return {.handled = move_new_room_hit(dialog.lookup, key),
                .closed = false,
                .focus = std::nullopt};
    if (key == "space" && dialog.mode == NewRoomMode::chat && focused.kind == Kind::scope) {
        UserLookup& lookup = dialog.lookup;
        if (lookup.scope_offered)
            lookup.scope = lookup.scope == engine::UserSearchScope::own_server
                               ? engine::UserSearchScope::all_servers
                               : engine::UserSearchScope::own_server;
        return handled;
    }
    // Space submits only from the submit button, since in a text field it must type a space.
    if (key == "enter" || (key == "space" && focused.kind == Kind::submit)) {
        (void)submit_new_room_dialog(shell);
        return handled;
    }
    return {};
}

std::optional<cmd::SearchUsers> open_user_search(const Shell& shell) {
    if (!shell.new_room || shell.new_room->mode != NewRoomMode::chat)
        return std::nullopt;
    return cmd::SearchUsers{shell.new_room->lookup_text, shell.new_room->lookup.scope};
}

bool apply_room_opened(Shell& shell, const res::RoomReady& result) {
    if (!waits_for(shell, result.request))
        return false;
    NewRoomDialog& dialog = *shell.new_room;
    dialog.busy = false;
    dialog.awaiting.reset();
    // A failure keeps the dialog and what was typed, and unlocks the fields for another try.
    if (!result.outcome) {
        dialog.error = result.outcome.error();
        dialog.fields_enabled = true;
        return true;
    }
    const RoomKey& key = *result.outcome;
    Sidebar& sidebar = shell.nav.sidebar;
    sidebar.kept_visible.insert(key);
    // The room opens once the list has it: a search text left in the list would hide it for
    // good, so it goes.
    refresh_visible_rooms(sidebar, std::string());
    // The key refers into the result, not the dialog, so it outlives this reset.
    shell.new_room.reset();
    shell.dialog_closed = true;
    // Set before the call below, which is given only the navigation state and so has to find the
    // room there.
    shell.nav.pending_open_room = key;
    (void)open_room_by_key(shell.nav);
    return true;
}

bool apply_directory_search_result(Shell& shell, const res::DirectoryPage& result) {
    if (!waits_for(shell, result.request) || shell.new_room->mode != NewRoomMode::join)
        return false;
    NewRoomDialog& dialog = *shell.new_room;
    dialog.busy = false;
    dialog.awaiting.reset();
    // A search that finds nothing stores an empty list, which differs from the unset one of a
    // dialog that has not searched.
    if (result.outcome)
        dialog.directory = *result.outcome;
    else
        dialog.error = result.outcome.error();
    dialog.fields_enabled = true;
    return true;
}

bool apply_user_search_result(Shell& shell, const res::UserResults& result) {
    // Opening a dialog clears last_user_search, so a late answer to an earlier dialog's search is
    // dropped until this one has asked.
    if (!shell.new_room || shell.new_room->mode != NewRoomMode::chat || shell.new_room->busy ||
        !shell.active.last_user_search)
        return false;
    UserLookup& lookup = shell.new_room->lookup;
    replace_pending_lookup(lookup, result.status, result.all_servers_offered != 0);
    return true;
}

} // namespace pomeli
