// The room edit dialog's state and its rules: which changes a save sends, the failure line, the
// label of the image button and the keys of its focus cycle. The view draws from the state and
// the shell's operations change it; nothing here needs a widget.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli {

// The dialog while it is open. The texts being edited live in its two fields; the state keeps
// what the room had when the dialog opened, so a retry after a failure compares against that.
struct RoomEditState {
    domain::RoomKey room;
    std::string initial_name;
    std::string initial_topic; // empty when the room had none
    std::optional<std::filesystem::path> avatar;
    // Which opening of the dialog this is: its fields and the file chooser it started belong to
    // this opening only.
    std::uint64_t opening = 0;
    // A command built from this dialog is waiting or in flight, numbered `request`.
    bool busy = false;
    std::uint64_t request = 0;
    // The failure of the last answer; none: nothing to show.
    std::optional<engine::OperationFailure> status;
    bool fields_enabled = true;
};

// The open dialog, if any, and the last number given to an opening or a request. Numbers are
// never reused within a window, so a late answer or chooser can only find its own dialog.
struct RoomEditSlot {
    std::optional<RoomEditState> dialog;
    std::uint64_t last_number = 0;
};

// A field's text as a save reads it: without Unicode white space at either end.
std::string room_edit_field_text(std::string_view text);

// What a save sends: a name or topic only when its trimmed text differs from the trimmed text the
// room had (so spaces around a name, or a room whose name has them, never rename the room), the
// chosen image when there is one. None when nothing would change.
std::optional<engine::command::EditRoom> edit_room_command(const RoomEditState& state,
                                                           std::string_view name_text,
                                                           std::string_view topic_text);

// The failure line for an answer's code, given the name field's text as shown now.
std::string_view room_edit_failure_text(engine::OperationFailure status, std::string_view name_text,
                                        std::string_view initial_name);

// The image button's label: the chosen file's name (bytes that are not UTF-8 shown as U+FFFD),
// or "Immagine" when none is chosen or the path has no file name.
std::string room_edit_avatar_label(const std::optional<std::filesystem::path>& avatar);

// The focus cycle of the dialog, in Tab order.
enum class RoomEditStop : std::uint8_t { name, topic, avatar, cancel, submit };

enum class RoomEditKeyAction : std::uint8_t {
    not_handled,
    cancel,
    pick_avatar,
    submit,
    move_focus
};
struct RoomEditKey {
    RoomEditKeyAction action = RoomEditKeyAction::not_handled;
    RoomEditStop focus = RoomEditStop::name; // with move_focus
    friend bool operator==(const RoomEditKey&, const RoomEditKey&) = default;
};

// A key pressed inside the dialog with the focus on `focused` (none: on nothing of the cycle,
// which counts as the name field for Tab).
RoomEditKey room_edit_key(std::optional<RoomEditStop> focused, std::string_view key, bool shift);

} // namespace pomeli
