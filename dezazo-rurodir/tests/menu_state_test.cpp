// The menu drawer's rules without a window: row texts, the keys that move, arm and activate,
// and what closing forgets.
#include "dezazo-rurodir/src/menu/menu_state.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace pomeli {
namespace {

// Shift comes before control in the parameters, so key("m", true, true) is control+shift+m and
// key("tab", true) is shift+tab. Alt and platform stay false in every press built here.
KeyPress key(std::string_view name, bool shift = false, bool control = false) {
    return KeyPress{
        .name = name, .control = control, .alt = false, .shift = shift, .platform = false};
}

// Goes through open_menu instead of setting the flag, so each test starts from the state a real
// opening leaves, with the cursor on position 0.
MenuState open_state() {
    MenuState menu;
    open_menu(menu);
    return menu;
}

TEST(MenuStateTest, RowTexts) {
    struct Case {
        std::string_view label;
        std::string_view initials;
    };
    // Leading @ signs are skipped, then at most two characters are taken with their case kept:
    // "@anna:example.org" gives "an" and "Zoë" gives "Zo". A label with nothing left after the @
    // signs gives an empty text.
    constexpr Case initials[] = {
        {"@anna:example.org", "an"}, {"@@x", "x"}, {"Zoë", "Zo"}, {"B", "B"}, {"@", ""}, {"", ""},
    };
    for (const auto& c : initials) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(account_initials(c.label), c.initials);
    }
    struct Badge {
        std::uint64_t unread;
        std::string_view text;
    };
    // Zero gives no text at all, 99 is the last count shown exactly, and 100 is the first that
    // turns into "99+".
    constexpr Badge badges[] = {{0, ""}, {5, "5"}, {99, "99"}, {100, "99+"}};
    for (const auto& c : badges) {
        SCOPED_TRACE(c.unread);
        EXPECT_EQ(unread_badge_text(c.unread), c.text);
    }
}

// Positions count the account rows first and the seven commands after them, so the cycle has rows
// + 7 entries. With one row there are eight: up from 0 lands on 7, and eight downs come back to 0.
TEST(MenuStateTest, TheCursorCyclesOverTheRowsAndTheSevenCommands) {
    struct Case {
        std::string_view name;
        std::size_t rows;
        std::vector<KeyPress> keys;
        std::size_t want;
    };
    // Shift reverses down and tab but leaves up alone. In the mixed case, shift+down goes from 0
    // to 7 and shift+tab from 7 to 6.
    const Case cases[] = {
        {"up from the top wraps to the last command", 1, {key("up")}, 7},
        {"up with shift moves up too", 1, {key("up", true)}, 7},
        {"down and tab move on", 1, {key("down"), key("tab")}, 2},
        {"down from the last entry wraps", 1, std::vector<KeyPress>(8, key("down")), 0},
        {"shift turns down and tab back", 1, {key("down", true), key("tab", true)}, 6},
        {"offline: seven positions", 0, std::vector<KeyPress>(7, key("down")), 0},
        {"three accounts: ten positions", 3, {key("up")}, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MenuState menu = open_state();
        // No rows stands for being signed out. All rows carry the same account 4, because moving
        // the cursor depends on how many rows there are and not on whose they are.
        MenuKeyContext context{.signed_in = c.rows > 0,
                               .button_focused = false,
                               .side_panel_open = false,
                               .settings_open = false,
                               .row_accounts = std::vector<AccountId>(c.rows, 4)};
        for (const auto& k : c.keys)
            EXPECT_EQ(menu_key_down(menu, context, k).action, MenuKeyAction::handled);
        EXPECT_EQ(menu.cursor, c.want);
    }
}

TEST(MenuStateTest, DeleteArmsARemovalThatOwnsTheKeysUntilEscape) {
    MenuKeyContext context{.signed_in = true,
                           .button_focused = false,
                           .side_panel_open = false,
                           .settings_open = false,
                           .row_accounts = {3, 8}};
    MenuState menu = open_state();
    // Positions 0 and 1 belong to accounts 3 and 8, so 2 lies just past the rows. Delete is still
    // consumed there, but it arms nothing.
    menu.cursor = 2; // the first command
    EXPECT_EQ(menu_key_down(menu, context, key("delete")).action, MenuKeyAction::handled);
    EXPECT_FALSE(menu.pending_removal) << "a command has nothing to remove";

    menu.cursor = 1;
    EXPECT_EQ(menu_key_down(menu, context, key("delete")).action, MenuKeyAction::handled);
    // The removal holds the account's ID, taken from row_accounts[1], and not the row number.
    EXPECT_EQ(menu.pending_removal, std::optional<AccountId>(8));
    // Every other key is swallowed while the removal waits.
    EXPECT_EQ(menu_key_down(menu, context, key("down")).action, MenuKeyAction::handled);
    EXPECT_EQ(menu.cursor, 1u);
    // Confirming is only reported to the caller: pending_removal is still set afterwards, which is
    // why the next escape cancels it instead of closing the drawer.
    EXPECT_EQ(menu_key_down(menu, context, key("enter")).action, MenuKeyAction::confirm_removal);
    // Escape cancels and leaves the drawer open; a second one closes it.
    EXPECT_EQ(menu_key_down(menu, context, key("escape")).action, MenuKeyAction::handled);
    EXPECT_FALSE(menu.pending_removal);
    EXPECT_TRUE(menu.open);
    EXPECT_EQ(menu_key_down(menu, context, key("escape")).action, MenuKeyAction::close);
}

TEST(MenuStateTest, KeysOfAClosedDrawerAndOfItsActivation) {
    struct Case {
        std::string_view name;
        bool open;
        bool signed_in;
        bool button_focused;
        bool side_panel_open;
        KeyPress key;
        MenuKeyAction want;
    };
    // The four flags in each row are open, signed_in, button_focused and side_panel_open. The
    // shortcut needs a signed-in user whether the drawer is open or closed, while enter and space
    // on the button open the drawer even offline.
    const Case cases[] = {
        {"control+shift+m toggles when signed in", false, true, false, false, key("m", true, true),
         MenuKeyAction::toggle},
        {"control+shift+m also closes", true, true, false, false, key("m", true, true),
         MenuKeyAction::toggle},
        {"control+shift+m offline does nothing", false, false, true, false, key("m", true, true),
         MenuKeyAction::not_handled},
        {"enter on the menu button opens", false, true, true, false, key("enter"),
         MenuKeyAction::open},
        {"space on the menu button opens", false, false, true, false, key("space"),
         MenuKeyAction::open},
        {"enter elsewhere is not the menu's", false, true, false, false, key("enter"),
         MenuKeyAction::not_handled},
        {"shift+enter on the button is not handled", false, true, true, false, key("enter", true),
         MenuKeyAction::not_handled},
        {"tab leaves the button", false, true, true, false, key("tab"), MenuKeyAction::tab_out},
        {"tab stays put while a side panel is open", false, true, true, true, key("tab"),
         MenuKeyAction::not_handled},
        {"enter in the open list activates", true, true, false, false, key("enter"),
         MenuKeyAction::activate},
        {"enter with a modifier is not handled", true, true, false, false, key("enter", true),
         MenuKeyAction::not_handled},
        {"a letter goes on to the other handlers", true, true, false, false, key("x"),
         MenuKeyAction::not_handled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MenuState menu;
        if (c.open)
            open_menu(menu);
        // There are no account rows in any case, so none of these outcomes depends on one.
        MenuKeyContext context{.signed_in = c.signed_in,
                               .button_focused = c.button_focused,
                               .side_panel_open = c.side_panel_open,
                               .settings_open = false,
                               .row_accounts = {}};
        EXPECT_EQ(menu_key_down(menu, context, c.key).action, c.want);
    }
}

TEST(MenuStateTest, PositionsAndTheCommandsOfTheOfflineDemonstration) {
    // An index below the number of rows is an account; from there on, index minus rows picks the
    // command. With two rows, 2 gives command 0 (settings), 8 gives command 6 (join_room, the
    // last), and 9 is past the end.
    EXPECT_EQ(menu_position(1, 2).account_row, std::optional<std::size_t>(1));
    EXPECT_EQ(menu_position(2, 2).command, std::optional(MenuCommand::settings));
    EXPECT_EQ(menu_position(8, 2).command, std::optional(MenuCommand::join_room));
    EXPECT_FALSE(menu_position(9, 2).command);
    // Without an account the entries that need one open the settings page.
    EXPECT_EQ(effective_command(MenuCommand::add_account, false), MenuCommand::settings);
    EXPECT_EQ(effective_command(MenuCommand::join_room, false), MenuCommand::settings);
    // The replacement depends on both the command and the flag: devices works without an account
    // and stays itself.
    EXPECT_EQ(effective_command(MenuCommand::devices, false), MenuCommand::devices);
    EXPECT_EQ(effective_command(MenuCommand::add_account, true), MenuCommand::add_account);
}

TEST(MenuStateTest, TheSettingsPageTakesTheMovingKeysAndEscapeLeadsBack) {
    MenuState menu = open_state();
    const MenuKeyContext context{.signed_in = true,
                                 .button_focused = false,
                                 .side_panel_open = false,
                                 .settings_open = true,
                                 .row_accounts = {3}};
    for (const char* name : {"up", "down", "tab", "enter", "space"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(menu_key_down(menu, context, key(name)).action, MenuKeyAction::settings_key);
    }
    EXPECT_EQ(menu.cursor, 0u) << "the menu list's cursor stays where it was";
    EXPECT_EQ(menu_key_down(menu, context, key("escape")).action, MenuKeyAction::close_settings);
    // The context is constant, so the settings page still counts as open after the escape. The
    // cursor is on account 3's row, where delete would otherwise arm a removal.
    EXPECT_EQ(menu_key_down(menu, context, key("delete")).action, MenuKeyAction::not_handled);
}

TEST(MenuStateTest, ClosingForgetsWhatOnlyAnOpenDrawerHolds) {
    MenuState menu = open_state();
    // Each field gets a value that a fresh opening would not have, so the checks below can tell a
    // reset from a field that was left alone.
    menu.cursor = 4;
    menu.pending_removal = 3;
    menu.notice = AccountNotice{3, text_not_available};
    // The result says whether anything changed: true for the first close and false for a repeated
    // one. open_menu follows the same rule.
    EXPECT_TRUE(close_menu(menu));
    EXPECT_FALSE(menu.open || menu.pending_removal || menu.notice);
    EXPECT_EQ(menu.cursor, 0u);
    EXPECT_FALSE(close_menu(menu)) << "closing a closed drawer does nothing";
    EXPECT_TRUE(open_menu(menu));
    EXPECT_FALSE(open_menu(menu));
}

} // namespace
} // namespace pomeli
