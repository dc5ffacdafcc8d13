// What the new-chat, new-room and join dialog does to the shell: opening and closing it, its
// requests through the one pending-command slot, the engine's answers and its keys. The window
// moves the keyboard focus as the outcomes say.
#pragma once

#include "dezazo-rurodir/src/app/shell.hpp"
#include "dezazo-rurodir/src/panels/new_room_dialog.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace pomeli {

// Opens the dialog in `mode`, replacing one already open (a request in flight is forgotten).
// The menu drawer closes first. The window focuses the first field.
void open_new_room_dialog(Shell& shell, NewRoomMode mode);
// Discards the dialog whatever it waits for; the window gives the keyboard to the menu button.
void close_new_room_dialog(Shell& shell);

// Puts the dialog's request into the pending-command slot: a direct chat with the selected user
// (or the typed ID), a new room, a join of a typed room ID or alias, or a directory search for
// any other text. Nothing while busy, with nothing to send or while another command waits.
bool submit_new_room_dialog(Shell& shell);
// Joins directory result `index` by its alias, else its room ID; the fields stay editable.
bool choose_new_room_hit(Shell& shell, std::size_t index);
// A click on a user row: selects it, then submits.
bool submit_new_chat_hit(Shell& shell, std::size_t index);
bool toggle_new_room_public(Shell& shell);
// Takes a scope only while the engine offers the choice.
bool set_new_room_scope(Shell& shell, engine::UserSearchScope scope);

// The dialog's keys, by name ("tab", "escape", "enter", "space", "up", "down"), with the element
// that holds the keyboard. An unhandled key keeps its ordinary effect in the focused field.
struct NewRoomKeyOutcome {
    bool handled = false;
    bool closed = false;
    std::optional<NewRoomFocus> focus; // where the keyboard goes now
};
NewRoomKeyOutcome new_room_key_down(Shell& shell, std::string_view key, bool shift,
                                    NewRoomFocus focused);

// What the open new-chat dialog's user search asks for; none while no such search is open.
std::optional<engine::command::SearchUsers> open_user_search(const Shell& shell);

// The engine's answers. Each applies only to the dialog that waits for that very request (or,
// for the user search, to a new-chat dialog that has asked something and is not busy); the rest
// are dropped. True when the window shows a change.
bool apply_room_opened(Shell& shell, const engine::command_result::RoomReady& result);
bool apply_directory_search_result(Shell& shell,
                                   const engine::command_result::DirectoryPage& result);
bool apply_user_search_result(Shell& shell, const engine::command_result::UserResults& result);

} // namespace pomeli
