// The state of the dialog that starts a direct chat, creates a room or joins one, and the rules
// over it that need neither the shell nor a window: the fields of each mode, the live user
// search and its rows, the selection among them, the focus cycle and the texts it shows.
#pragma once

#include "zidaru-zozado/src/channel/commands.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

enum class NewRoomMode : std::uint8_t { chat, room, join };

// The user search of the new-chat mode as the dialog holds it.
struct UserLookup {
    engine::UserSearchStatus state = engine::user_search_status::Idle{};
    std::size_t selected = 0;
    bool scope_offered = false;
    engine::UserSearchScope scope = engine::UserSearchScope::own_server;
};

// One row of the user list; `typed` stands for the query itself as a user ID.
struct HitRow {
    engine::UserEntry user;
    bool typed = false;

    friend bool operator==(const HitRow&, const HitRow&) = default;
};

struct NewRoomDialog {
    NewRoomMode mode = NewRoomMode::chat;
    // Which opening this is: the window makes fresh, empty fields for a new one.
    std::uint64_t serial = 0;
    // Each field's text as typed, in the order of the mode's labels.
    std::vector<std::string> fields;
    bool fields_enabled = true;
    // The trimmed query the user search last saw.
    std::string lookup_text;
    // The join mode's last directory search; empty: nothing found.
    std::optional<std::vector<engine::DirectoryEntry>> directory;
    UserLookup lookup;
    bool is_public = false;
    bool busy = false;
    // The number of the request this dialog waits for. Answers carry their request's number, so
    // a late answer to an earlier dialog or request never opens a room here or closes this one.
    std::optional<std::uint64_t> awaiting;
    std::optional<engine::OperationFailure> error;
};

// The placeholders of the mode's fields, in order.
std::vector<std::string_view> new_room_field_labels(NewRoomMode mode);

// A closed dialog opened afresh in `mode`: one empty field per label, nothing searched.
NewRoomDialog new_room_dialog(NewRoomMode mode, std::uint64_t serial);

// Field `index`'s text without Unicode white space at either end; empty past the last field.
std::string new_room_field_text(const NewRoomDialog& dialog, std::size_t index);

// A field's text changed to `text`. In the new-chat mode a changed query shows its search at
// once: idle under two characters, else searching until the engine answers. True when the
// dialog shows something new.
bool update_user_lookup(NewRoomDialog& dialog, std::size_t index, std::string text);

// The user rows: the engine's results in its order, with the typed user ID in front (moved
// there when the results hold it, else added).
std::vector<HitRow> new_room_hits(const UserLookup& lookup);
// "up" and "down" move the selection around the rows; false with no rows or another key.
bool move_new_room_hit(UserLookup& lookup, std::string_view key);
std::optional<std::string> selected_new_room_hit(const UserLookup& lookup);
void clamp_new_room_hit(UserLookup& lookup, std::size_t index);

// A snapshot of the engine's search. One that repeats the current state keeps the selection,
// so repeated snapshots do not pull the highlight back to the top; a withdrawn scope choice
// falls back to the own server.
void replace_pending_lookup(UserLookup& lookup, engine::UserSearchStatus state, bool scope_offered);

// What may hold the keyboard inside the dialog.
struct NewRoomFocus {
    enum class Kind : std::uint8_t {
        none,
        field,
        directory_row,
        public_switch,
        scope,
        cancel,
        submit
    };
    Kind kind = Kind::none;
    std::size_t index = 0; // of a field or a directory row

    friend bool operator==(const NewRoomFocus&, const NewRoomFocus&) = default;
};

// Tab's order: the fields, the directory rows, the public switch (new room) or the scope
// control (new chat, while offered), then cancel and submit.
std::vector<NewRoomFocus> new_room_focus_cycle(const NewRoomDialog& dialog);
// The entry after `from` (before it with `back`), wrapping; from outside the cycle it counts as
// standing on the first entry.
NewRoomFocus next_new_room_focus(const NewRoomDialog& dialog, NewRoomFocus from, bool back);

// The texts the dialog shows.
std::string_view new_room_title(NewRoomMode mode);
std::string_view new_room_submit_label(NewRoomMode mode);
// The failure line for an answer's code in the mode.
std::string_view new_room_failure_text(NewRoomMode mode, engine::OperationFailure code);
// The status line under the user rows; empty for none.
std::string_view user_lookup_status_text(const UserLookup& lookup);

} // namespace pomeli
