// The shell's operations on the room edit dialog: opening it on the selected room, saving,
// cancelling, the image the file chooser picked, and the engine's answer to a save.
#pragma once

#include "dezazo-rurodir/src/app/shell.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace pomeli {

// Opens the dialog on the room selected in the room list, unless there is none or it is an
// invitation; an open dialog is replaced and its edits are dropped. True when it opened.
bool open_room_edit(Shell& shell);

// Save, with the fields' texts as they show them: does nothing while the dialog is closed or
// busy, while another command waits, or when nothing would change; else the dialog turns busy
// and its numbered command takes the command slot. Without a worker to carry it the save fails
// at once. True when the dialog changed.
bool submit_room_edit(Shell& shell, std::string_view name_text, std::string_view topic_text);

// Discards the dialog, busy or not; an answer still on its way is then dropped.
void cancel_room_edit(Shell& shell);

// The file chooser's answer for the dialog opening `opening` started it from: the first path
// becomes the chosen image (none for an empty list). Dropped once that dialog is gone, even when
// another one opened meanwhile. True when the dialog changed.
bool set_room_edit_avatar(Shell& shell, std::uint64_t opening,
                          const std::vector<std::filesystem::path>& paths);

// The engine's answer to a save, applied only to the dialog whose request it answers: success
// closes it, a failure shows its line and makes the fields editable again. True when applied.
bool apply_room_edited(Shell& shell, const engine::command_result::RoomEdited& result);

} // namespace pomeli
