// The menu drawer's rules: opening, closing, positions, row texts and keys.
#include "dezazo-rurodir/src/menu/menu_state.hpp"

namespace pomeli {

// Holds the menu's rules as plain functions over MenuState, without widgets. The cursor is a
// single number that counts the account rows first and the commands after them, and menu_position
// splits it again. menu_key_down moves the cursor and arms or disarms a removal itself; opening,
// closing, activating and confirming are only reported in its result, for the caller to carry out.
std::string account_initials(std::string_view label) {
    const auto first = label.find_first_not_of('@');
    return name_initials(first == std::string_view::npos ? std::string_view{}
                                                         : label.substr(first));
}

std::string unread_badge_text(std::uint64_t unread) {
    if (unread == 0)
        return {};
    // 99 is shown as it is, 100 becomes "99+".
    return unread > 99 ? std::string("99+") : std::to_string(unread);
}

bool open_menu(MenuState& menu) {
    if (menu.open)
        return false;
    // Starting afresh drops the cursor and any armed removal; a menu already open returned above
    // untouched.
    menu = MenuState{};
    menu.open = true;
    return true;
}

bool close_menu(MenuState& menu) {
    if (!menu.open)
        return false;
    menu = MenuState{};
    return true;
}

// With 2 account rows, position 1 is the second account and position 2 the command of value 0.
// Positions past the last command give a default MenuPosition.
MenuPosition menu_position(std::size_t position, std::size_t account_rows) {
    if (position < account_rows)
        return MenuPosition{.account_row = position, .command = std::nullopt};
    const std::size_t command = position - account_rows;
    if (command >= menu_command_count)
        return {};
    return MenuPosition{.account_row = std::nullopt, .command = static_cast<MenuCommand>(command)};
}

MenuCommand effective_command(MenuCommand command, bool signed_in) {
    switch (command) {
    case MenuCommand::settings:
    case MenuCommand::devices:
    case MenuCommand::notifications:
        return command;
    case MenuCommand::add_account:
    case MenuCommand::new_chat:
    case MenuCommand::new_room:
    case MenuCommand::join_room:
        return signed_in ? command : MenuCommand::settings;
    }
    return command;
}

namespace {

bool any_modifier(const KeyPress& key) {
    return key.control || key.alt || key.shift || key.platform;
}

MenuKeyResult result(MenuKeyAction action, std::size_t position = 0, bool shift = false) {
    return MenuKeyResult{action, position, shift};
}

MenuKeyResult closed_menu_key(const MenuKeyContext& context, const KeyPress& key) {
    if (!context.button_focused)
        return {};
    if ((key.name == "enter" || key.name == "space") && !any_modifier(key))
        return result(MenuKeyAction::open);
    // Shift is let through because it gives the direction, which the result carries.
    if (key.name == "tab" && !key.control && !key.alt && !key.platform && !context.side_panel_open)
        return result(MenuKeyAction::tab_out, 0, key.shift);
    return {};
}

} // namespace

MenuKeyResult menu_key_down(MenuState& menu, const MenuKeyContext& context, const KeyPress& key) {
    // Checked first, so the shortcut works with the menu closed, a removal armed or the settings
    // open.
    if (key.control && key.shift && key.name == "m" && context.signed_in)
        return result(MenuKeyAction::toggle);
    if (!menu.open)
        return closed_menu_key(context, key);

    // An armed removal owns the keyboard until it is confirmed or cancelled.
    if (menu.pending_removal) {
        // The armed account stays in pending_removal; only escape clears it here.
        if (key.name == "enter")
            return result(MenuKeyAction::confirm_removal);
        if (key.name == "escape")
            menu.pending_removal.reset();
        // Other keys count as handled, so they do not move the cursor behind the dialog.
        return result(MenuKeyAction::handled);
    }

    if (context.settings_open) {
        if (key.name == "escape")
            return result(MenuKeyAction::close_settings);
        if (key.name == "up" || key.name == "down" || key.name == "tab" || key.name == "enter" ||
            key.name == "space")
            return result(MenuKeyAction::settings_key);
        return {};
    }

    const std::size_t rows = context.row_accounts.size();
    const std::size_t positions = rows + menu_command_count;
    // A list that shrank under the cursor (a row removed meanwhile) starts again from its end.
    if (menu.cursor >= positions)
        menu.cursor = positions - 1;
    if (key.name == "up") {
        // Adding positions first keeps the unsigned value from going below zero: with 9 positions,
        // 0 goes to 8.
        menu.cursor = (menu.cursor + positions - 1) % positions;
        return result(MenuKeyAction::handled);
    }
    if (key.name == "down" || key.name == "tab") {
        const bool back = key.shift;
        menu.cursor =
            back ? (menu.cursor + positions - 1) % positions : (menu.cursor + 1) % positions;
        return result(MenuKeyAction::handled);
    }
    if (key.name == "escape")
        return result(MenuKeyAction::close);
    if (key.name == "delete") {
        // Keeps the account and not the cursor, so the removal does not depend on later cursor
        // moves. On a command the key is taken without effect.
        if (menu.cursor < rows)
            menu.pending_removal = context.row_accounts[menu.cursor];
        return result(MenuKeyAction::handled);
    }
    if ((key.name == "enter" || key.name == "space") && !any_modifier(key))
        return result(MenuKeyAction::activate, menu.cursor);
    return {};
}

} // namespace pomeli
