// The window state around the room list that opening rooms and moving the keyboard focus
// work on: the layout flags, the opened room, the side panels' opener identifiers and the
// composer's send permission, with the operations that keep them in step with the list.
#pragma once

#include "dezazo-rurodir/src/room_list/sidebar.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli {

// The room the current panel identifiers were issued for.
struct OpenerRoom {
    AccountId account = 0;
    std::optional<RoomKey> key;
    friend bool operator==(const OpenerRoom&, const OpenerRoom&) = default;
};

struct PanelOpeners {
    std::array<std::optional<std::uint64_t>, 3> open;
    // The identifier each opener was last given the keyboard under: an opener whose panel has
    // been offered afresh since holds a focus that no longer counts.
    std::array<std::optional<std::uint64_t>, 3> focus_slots;
    std::optional<OpenerRoom> opener_room;
    std::uint64_t next_opener_source = 1;
};

// Shared with the composer: whether it may send, and a generation that moves on every change.
struct ComposerCell {
    bool send_enabled = false;
    std::uint64_t send_generation = 0;
};

// The room shown while nothing was opened yet; its server never resolves.
inline constexpr std::string_view not_selected_room = "!not-selected:local.invalid";

struct NavigationState {
    Sidebar sidebar;
    RoomKey open_room{std::string(not_selected_room), 0};
    bool has_account = false;
    bool wide = true;
    bool chat_open = false;
    bool spaces_open = false;
    bool details_open = false;
    bool notifications_open = false;
    bool devices_open = false;
    bool signin_shown = false;
    PanelOpeners panels;
    std::optional<RoomKey> pending_open_room;
    ComposerCell composer;
    // The entry of the narrow space list that holds the keyboard: none, the all-rooms entry (an
    // empty key) or one space.
    std::optional<std::optional<RoomKey>> pending_space;
};

// The layout switch: wide from 800 px of viewport width.
inline constexpr float wide_layout_min_width = 800.0f;
inline bool is_wide_viewport(float width) {
    return width >= wide_layout_min_width;
}

// The offline demonstration's state: its fixture rooms, the first one opened.
NavigationState new_demo_navigation();
// A signed-in account's state: an empty room list for the account.
NavigationState new_account_navigation(AccountId account);

// Brings what depends on the selection and the layout up to date; every handler that changes
// the layout, the selection or the account calls it.
void sync_open_room(NavigationState& state);

// Shows the selected room in the chat column when it is a joined room other than the open one.
// Returns whether the open room changed.
bool open_selected_room(NavigationState& state);

// Opens the room the window waits for once the list shows it. Returns whether it was opened.
bool open_room_by_key(NavigationState& state);

// The engine's answer to an invite response; after an accepted invite the joined room opens as
// soon as the list shows it.
void on_invite_response(NavigationState& state, const RoomKey& key, bool accept, bool success);
// The same for a command result; results of other kinds are dropped.
void on_invite_response(NavigationState& state, const engine::CommandResult& result);

// Focus roles of the room list column and its neighbours.
enum class FocusRole : std::uint8_t {
    none,
    search,    // the window's own handle, tracked by the room search
    filters,   // the unread filter
    room_list, // the room list
    spaces,    // the space list and its toggle
    rail_edit, // the rail's edit button
    content,   // the window's content area
};

// Borrowed for the one key event it describes; never kept.
struct KeyPress {
    std::string_view name;
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool platform = false;
};

struct FocusStep {
    FocusRole target = FocusRole::none;
    // Into or out of the space list, which decides its own next stop.
    bool through_space_list = false;
    bool forward = true;
    // Set together with a move to the rail's edit button: the rail entry to mark as focused
    // (none for the all-rooms entry).
    std::optional<std::optional<RoomKey>> rail_focus;
};

// Tab and Shift+Tab among the unread filter, the search, the list, the space list and the rail.
// Nothing when the key is not handled here. last_rail_entry is the key of the rail's last shown
// entry (none for the all-rooms entry).
std::optional<FocusStep> filter_key_down(const NavigationState& state, FocusRole focused,
                                         const KeyPress& key, float viewport_width,
                                         const std::optional<RoomKey>& last_rail_entry);

// Enter or Space on the unread filter.
void activate_unread_filter(NavigationState& state);

enum class SpaceListActivation : std::uint8_t { nothing, toggled, chosen };

// Enter or Space on the space list. focused_entry: nothing focused, or the all-rooms entry
// (an empty key), or one space. spaces_focused: the space list holds the keyboard focus.
SpaceListActivation activate_space_list(NavigationState& state, float viewport_width,
                                        bool spaces_focused,
                                        const std::optional<std::optional<RoomKey>>& focused_entry);

// Tab and Shift+Tab into, through and out of the narrow space list: entering forwards
// focuses the list itself, backwards its last entry; inside, the entries one by one. The result
// says where the focus goes: the list (the spaces toggle), or out of it either way.
enum class SpaceListFocus : std::uint8_t { list, leave_forward, leave_backward };
SpaceListFocus focus_space_list(NavigationState& state, bool forward, bool list_focused);

// Appends typed text to a search text, leaving out every control character.
void append_typed_text(std::string& text, std::string_view typed);

bool has_choosable_spaces(const Sidebar& sidebar);

} // namespace pomeli
