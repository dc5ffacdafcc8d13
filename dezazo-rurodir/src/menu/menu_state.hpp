// The menu drawer's state and the rules that need no window: its positions, its account rows'
// texts, what closing it clears, and how a key moves or activates it. The window carries out
// the actions these rules return.
#pragma once

#include "dezazo-rurodir/src/room_list/room_navigation.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

// A refused switch, shown under the row of the account it names.
struct AccountNotice {
    AccountId account = 0;
    std::string_view text;
};

inline constexpr std::string_view text_sign_in_again = "Accedi di nuovo";
inline constexpr std::string_view text_not_available = "Non disponibile";

// The settings page that may take the list's place is the shell's own; closing the drawer
// closes it too (`set_menu_open`).
struct MenuState {
    bool open = false;
    // Keyboard position: account rows first, then the seven commands.
    std::size_t cursor = 0;
    std::optional<AccountId> pending_removal;
    std::optional<AccountNotice> notice;
};

// The commands below the account rows, in their order.
enum class MenuCommand : std::uint8_t {
    settings = 0,
    devices = 1,
    notifications = 2,
    add_account = 3,
    new_chat = 4,
    new_room = 5,
    join_room = 6,
};
inline constexpr std::size_t menu_command_count = 7;

// One account of the menu, as the drawer shows it.
struct AccountRow {
    std::string label; // the catalog's label, else the user ID
    std::string user_id;
    std::string initials;
    AccountId account_id = 0;
    std::uint64_t unread = 0;
    std::uint64_t highlight = 0;
    bool active = false;
};

// The first two characters of the label after its leading at signs, fewer for a shorter rest.
std::string account_initials(std::string_view label);
// The count in decimal, "99+" above 99; empty for no unread message (no badge).
std::string unread_badge_text(std::uint64_t unread);

// Opens the drawer on its menu list, cursor at the top. False when it was open already.
bool open_menu(MenuState& menu);
// Closes it and forgets what only an open drawer holds. False when it was closed already.
bool close_menu(MenuState& menu);

// What a key asks of the window around the drawer.
enum class MenuKeyAction : std::uint8_t {
    not_handled,
    handled, // taken: the state changed or the key is swallowed
    toggle,  // open or close the drawer
    open,    // open the drawer from the menu button
    close,   // close the drawer
    tab_out, // leave the menu button for the next panel (Shift: the previous one)
    confirm_removal,
    activate,       // carry out the position of `MenuKeyResult::position`
    settings_key,   // the settings page handles it
    close_settings, // back from the settings page to the menu list
};

struct MenuKeyResult {
    MenuKeyAction action = MenuKeyAction::not_handled;
    std::size_t position = 0;
    bool shift = false;
};

// What the key handler needs to know of the window.
struct MenuKeyContext {
    bool signed_in = false;
    bool button_focused = false;
    bool side_panel_open = false;
    // The drawer's body shows the settings page instead of the menu list.
    bool settings_open = false;
    // The account of each row, in the menu's order.
    std::vector<AccountId> row_accounts;
};

// The drawer's key handler, which sees every key of the window first. It moves the cursor and
// arms a removal itself; everything else it returns as an action.
MenuKeyResult menu_key_down(MenuState& menu, const MenuKeyContext& context, const KeyPress& key);

// What a position of the menu list stands for: an account row's index, or a command.
struct MenuPosition {
    std::optional<std::size_t> account_row;
    std::optional<MenuCommand> command;
};
MenuPosition menu_position(std::size_t position, std::size_t account_rows);

// Without a signed-in account the commands that need one open the settings page instead (the
// devices and notifications panels answer for themselves).
MenuCommand effective_command(MenuCommand command, bool signed_in);

} // namespace pomeli
