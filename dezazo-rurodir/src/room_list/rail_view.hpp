// The navigation rail's state in the window and its operations, without widgets: the entries
// of the active account in rail order, the keyboard focus of the rail and its scrolling, the
// edit panel's cursor and its edits, the labels and badges the rail paints, and the keys that
// open and close the edit panel.
#pragma once

#include "dezazo-rurodir/src/room_list/rail_layout.hpp"
#include "dezazo-rurodir/src/room_list/sidebar.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

struct RailViewState {
    // The entry holding the rail's keyboard focus; none: the all-conversations entry.
    std::optional<RoomKey> focused;
    // The edit row holding the keyboard cursor; clamped to the rows whenever it is used.
    std::size_t edit_cursor = 0;
    RailLayouts rail_layouts;
    bool edit_open = false;
};

// What the rail's operations work on: the window's rail state, the active account's room list
// and ID (0 without one), and where the layouts are saved (none: never saved).
struct RailContext {
    RailViewState& rail;
    Sidebar& sidebar;
    AccountId account = 0;
    const std::optional<std::filesystem::path>& config_dir;
};

// Every rail entry of the account in rail order, hidden ones included; the first is always the
// all-conversations entry.
std::vector<RailEntry> rail_entries(const RailViewState& rail, const Sidebar& sidebar,
                                    AccountId account);
// The entries the rail shows: the same without the hidden ones.
std::vector<SpaceChoice> visible_rail_entries(const RailViewState& rail, const Sidebar& sidebar,
                                              AccountId account);
// The position of the focused entry among the visible ones; 0 when it matches none.
std::size_t rail_focus_position(const std::vector<SpaceChoice>& visible,
                                const std::optional<RoomKey>& focused);

// Sets the room list's space filter to the focused entry's space; true when the filter changed
// (the caller then scrolls the room list to its top).
bool activate_rail_entry(RailContext context);

// The rail cursor keys while the rail holds the focus: "up", "down", "home" and "end" (and
// "tab" without shift while the focus is not on the last entry, shift+"tab" while it is not on
// the first). True when the key moved the focus (or kept it at an end); "tab" at the last entry
// and shift+"tab" at the first are the caller's, which leave the rail.
enum class RailCursorKey : std::uint8_t { not_mine, moved, leave_forward, leave_backward };
RailCursorKey rail_cursor_key(RailViewState& rail, const std::vector<SpaceChoice>& visible,
                              std::string_view key, bool shift);

// The edit panel's three edits of row `row` (the rail entries without the first).
enum class RailEdit : std::uint8_t { cursor = 0, move = 1, toggle = 2 };
void edit_rail_layout(RailContext context, std::size_t row, RailEdit kind, std::int64_t value);
// A dragged row dropped on slot `slot` (slot i is the gap above row i; the end slot is n).
void drop_rail_entry(RailContext context, std::size_t row, std::size_t slot);

// The edit panel's keys while it holds the focus, neither control nor platform held: the
// cursor, moves with shift or alt, and enter or space toggling the row (never on auto-repeat).
// True when the key was the panel's.
bool rail_edit_key(RailContext context, std::string_view key, bool shift, bool alt, bool held);

// Where the focus goes when a key opens or closes the edit panel, and the panel's new state.
enum class RailFocusTarget : std::uint8_t { rail, edit_button, edit_panel, main_key_target };
enum class RailEditFocus : std::uint8_t { edit_button = 1, edit_panel = 2, main_key_target = 3 };
struct RailEditOpen {
    RailFocusTarget target;
    bool edit_open;
};
std::optional<RailEditOpen> rail_edit_open_key(RailEditFocus situation, bool edit_open,
                                               std::string_view key, bool shift);

// The label under an entry's avatar, in lines of at most 10 units (1 per character below
// U+2000, 2 for the others): whole when it fits one line, else two lines separated by "\n",
// the first broken at its last white space or where it is full; a second line that does not fit
// is "…" and the label's last 9 units, where names of one prefix tell themselves apart.
std::string rail_short_label(std::string_view label);
// The unread badge's text: none for 0, the count up to 99, then "99+".
std::string rail_badge_text(std::uint64_t unread);

inline constexpr std::string_view rail_all_tooltip = "Tutte le conversazioni";
inline constexpr std::string_view rail_space_tooltip = "Spazio Matrix: ";

} // namespace pomeli
