// Where the window's keys go: a key acts in the focused view, then its container, then the
// window's own keys for where the keyboard is, and nowhere else. The composer's buttons, the
// emoji palette, the modal dialogs, the details panel beside a live room list, the keyboard's
// way back when a dialog closes, and the window's keys from inside the composer.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/room_details_actions.hpp"
#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"
#include "dezazo-rurodir/src/theme/qt_text.hpp"
#include "dezazo-rurodir/tests/support/drawn_text.hpp"
#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/shown_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

#include <string_view>

namespace pomeli {
namespace {

// The launch record, the rooms and each RoomKey in these tests take this one id, so the keys
// compared with the open room differ only by room.
constexpr AccountId account = 6;

using testwidgets::ShownWindow;

RoomSummary room(std::string id, std::string name) {
    return testrooms::joined_room(account, std::move(id), std::move(name), 3);
}

// Signed in (no worker behind it): three rooms, Alfa selected and open in the chat column.
Shell signed_in() {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    Shell shell = new_shell(launch, {});
    for (const auto& [id, name] :
         {std::pair{"!a:x", "Alfa"}, std::pair{"!b:x", "Beta"}, std::pair{"!c:x", "Gamma"}})
        apply_room_updated(shell.nav.sidebar, room(id, name));
    // Selecting comes after the loop because the room has to be in the sidebar first, and opening
    // comes last because it works from the selection. The check is an EXPECT since gtest's ASSERT
    // macros return void and can't be used in a function that returns a Shell.
    EXPECT_TRUE(select_room(shell.nav.sidebar, RoomKey{"!a:x", account}));
    open_selected_room(shell.nav);
    return shell;
}

// Names the room signed_in() leaves open. If the id there changes, this one has to change with it,
// or the checks that nothing moved will fail.
const RoomKey alfa{"!a:x", account};

// A shown window over the signed-in shell. Tests and their blocks build a new one for each
// scenario, so focus, open dialogs and selection don't carry over from one to the next.
struct Window : ShownWindow {
    Window() : ShownWindow(signed_in()) {
        // signed_in() opened the room in the shell before there was a window. This has the window
        // open it as well, and settling lets the widgets catch up before a test looks for one by
        // name.
        window.open_selected_room();
        settle();
    }
    // A reference into the live state: each call reads the room open now. Keep a copy if a value
    // from before a key press is needed.
    const RoomKey& open_room() { return nav().open_room; }
    composer_view::ComposerView& composer() { return shell().composer; }
    // Finds a room's row widget through its position in the sidebar: a room at index 2 has the row
    // "room-row:2". The position is the one at the time of the call, so look the row up again
    // after the list's order may have changed. An id the sidebar doesn't hold gives null.
    QWidget* row_of(std::string_view room_id) {
        const Sidebar& sidebar = nav().sidebar;
        for (std::size_t i = 0; i < sidebar.rooms.size(); ++i)
            if (sidebar.rooms[i].summary.room_id == room_id)
                return find(QStringLiteral("room-row:%1").arg(i));
        return nullptr;
    }
};

TEST(KeyRouting, AKeyActsOnlyWhereTheFocusedViewLeavesItToTheWindow) {
    // What a press may lead to. "nothing" is the strictest: the room, the selection, the search
    // text and the focus must all stay as they were.
    enum class Effect : std::uint8_t { another_room, nothing, to_search };
    struct Case {
        std::string_view name;
        // Object name of the widget that gets the keyboard before the press, and, for
        // Effect::nothing, the one that must still have it afterwards.
        QString focus;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        Effect effect;
    };
    // The same key appears with different focus on purpose: Down opens another room from the list
    // or the timeline, but must die in the editor and on the buttons. Control+F is the reverse, a
    // window key that has to get through from inside the composer.
    const Case cases[] = {
        {"down on the room list opens the next room",
         "rooms",
         Qt::Key_Down,
         {},
         Effect::another_room},
        {"down on the timeline opens the next room",
         "timeline-text",
         Qt::Key_Down,
         {},
         Effect::another_room},
        {"down in the editor stays there", "composer-editor", Qt::Key_Down, {}, Effect::nothing},
        {"up in the editor stays there", "composer-editor", Qt::Key_Up, {}, Effect::nothing},
        {"down on the emoji button does nothing",
         "composer-emoji-toggle",
         Qt::Key_Down,
         {},
         Effect::nothing},
        {"down on the file button does nothing",
         "composer-attach",
         Qt::Key_Down,
         {},
         Effect::nothing},
        {"down on the microphone does nothing",
         "composer-record",
         Qt::Key_Down,
         {},
         Effect::nothing},
        {"end on the microphone does nothing", "composer-record", Qt::Key_End, {}, Effect::nothing},
        {"a letter on the file button does nothing",
         "composer-attach",
         Qt::Key_B,
         {},
         Effect::nothing},
        {"down on the menu button does nothing", "rail-menu", Qt::Key_Down, {}, Effect::nothing},
        {"down on the rail's edit button does nothing",
         "rail-edit",
         Qt::Key_Down,
         {},
         Effect::nothing},
        {"ctrl+f from the editor goes to the search", "composer-editor", Qt::Key_F,
         Qt::ControlModifier, Effect::to_search},
        {"ctrl+f from the file button goes to the search", "composer-attach", Qt::Key_F,
         Qt::ControlModifier, Effect::to_search},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w;
        w.focus(c.focus);
        // Both values are copied before the press, because nav() gives the live state and would
        // only show the result afterwards.
        const auto selected = w.nav().sidebar.selected_index;
        const std::string query = w.nav().sidebar.query;
        w.press(c.key, c.modifiers);
        switch (c.effect) {
        case Effect::another_room:
            // Only the change is checked, not which room came next, so the case doesn't depend on
            // how the sidebar sorts the three rooms.
            EXPECT_NE(w.open_room(), alfa);
            break;
        case Effect::nothing:
            EXPECT_EQ(w.open_room(), alfa);
            // An unchanged open room isn't enough: a stray key could move the selection or land in
            // the search text without opening anything. The letter B on the file button is the
            // case the query check is there for.
            EXPECT_EQ(w.nav().sidebar.selected_index, selected);
            EXPECT_EQ(w.nav().sidebar.query, query);
            EXPECT_EQ(w.focused(), c.focus);
            break;
        case Effect::to_search:
            EXPECT_EQ(w.open_room(), alfa);
            EXPECT_EQ(w.focused(), "room-search");
            break;
        }
    }
}

TEST(KeyRouting, TheEmojiPaletteWorksFromTheKeyboardHoweverItOpened) {
    // Shared by the three ways of opening. One Down has to bring the marked emoji to index 1, and
    // enter has to insert that one and close the palette. The draft starts empty, so the buffer
    // must equal the emoji exactly, with no line break from the enter.
    const auto pick_second = [](Window& w) {
        EXPECT_TRUE(w.composer().emoji_open);
        EXPECT_EQ(w.focused(), "composer-editor") << "the palette's keys are the editor's";
        w.press(Qt::Key_Down);
        EXPECT_EQ(w.composer().emoji_selected, 1u);
        w.press(Qt::Key_Return);
        EXPECT_FALSE(w.composer().emoji_open);
        EXPECT_EQ(w.composer().buffer.text, composer_view::COMPOSER_EMOJI[1].emoji);
        // Shows that the Down went to the palette and not to the room list, where it would have
        // opened another room.
        EXPECT_EQ(w.open_room(), alfa);
    };
    {
        SCOPED_TRACE("enter on its button");
        Window w;
        w.focus("composer-emoji-toggle");
        w.press(Qt::Key_Return);
        pick_second(w);
    }
    {
        SCOPED_TRACE("space on its button");
        Window w;
        w.focus("composer-emoji-toggle");
        w.press(Qt::Key_Space);
        pick_second(w);
    }
    {
        SCOPED_TRACE("a click while the room list has the keyboard");
        Window w;
        w.focus("rooms");
        // The click has to move the keyboard from the list to the editor too. If it stayed in the
        // list, the first Down in pick_second would change the room.
        w.click("composer-emoji-toggle");
        pick_second(w);
    }
}

TEST(KeyRouting, TheGroupsDialogKeepsEveryKeyButItsOwn) {
    Window w;
    w.click("rail-edit");
    w.click("rail-edit-groups");
    ASSERT_TRUE(w.shell().groups_editor);
    // The pointer is used again after escape, to check that the layer is hidden. That relies on
    // the layer outliving the dialog's state: it must be hidden on closing, not destroyed.
    QWidget* layer = w.find("groups-layer");
    // False as well when nothing has the keyboard, so this also catches focus that was dropped
    // altogether.
    ASSERT_TRUE(layer->isAncestorOf(QApplication::focusWidget()));
    // The keys run one after another in the same window, so the checks after each press also
    // confirm the starting point of the next. Elsewhere these keys do act: Down changes the room,
    // control+F goes to the search and control+shift+M opens the menu.
    for (const auto& [key, modifiers] :
         {std::pair{Qt::Key_Down, Qt::KeyboardModifiers{}},
          std::pair{Qt::Key_F, Qt::KeyboardModifiers{Qt::ControlModifier}},
          std::pair{Qt::Key_End, Qt::KeyboardModifiers{Qt::ControlModifier}},
          std::pair{Qt::Key_M, Qt::KeyboardModifiers{Qt::ControlModifier | Qt::ShiftModifier}}}) {
        // QTest::toString returns an array made with new[] that the caller must free, hence the
        // unique_ptr of an array type.
        const std::unique_ptr<char[]> key_name(QTest::toString(key));
        SCOPED_TRACE(key_name.get());
        w.press(key, modifiers);
        EXPECT_EQ(w.open_room(), alfa) << "no room opens behind the dialog";
        EXPECT_FALSE(w.window.menu_open());
        EXPECT_TRUE(layer->isAncestorOf(QApplication::focusWidget()))
            << "the keyboard stays in the dialog";
    }
    w.press(Qt::Key_Escape);
    EXPECT_FALSE(w.shell().groups_editor);
    EXPECT_FALSE(layer->isVisible());
    // The keyboard returns to the edit button in the rail, not to the "rail-edit-groups" entry
    // that was clicked last.
    EXPECT_EQ(w.focused(), "rail-edit") << "escape closed the dialog, and the keyboard came out";
}

TEST(KeyRouting, TheNewRoomDialogKeepsTheMenuKey) {
    Window w;
    w.focus("rooms");
    w.press(Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(w.window.menu_open());
    w.click("menu-new-room");
    ASSERT_TRUE(w.shell().new_room);
    QWidget* layer = w.find("new-room-layer");
    ASSERT_TRUE(layer->isAncestorOf(QApplication::focusWidget()));
    // The same keys that opened the menu a few steps earlier. With the dialog up they must do
    // nothing, and must not close the dialog either.
    w.press(Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(w.window.menu_open()) << "no menu opens over the dialog";
    EXPECT_TRUE(w.shell().new_room);
    EXPECT_TRUE(layer->isAncestorOf(QApplication::focusWidget()))
        << "the keyboard stays in the dialog: " << w.focused().toStdString();
}

TEST(KeyRouting, TheGroupsDialogOpensFromTheRailEditPanelsKeys) {
    Window w;
    w.focus("rail-edit");
    w.press(Qt::Key_Return);
    ASSERT_TRUE(w.window.rail_edit_shown());
    EXPECT_EQ(w.focused(), "rail-edit-panel");
    w.press(Qt::Key_Tab);
    EXPECT_EQ(w.focused(), "rail-edit-groups") << "\"Crea\" follows the list";
    w.press(Qt::Key_Tab);
    EXPECT_EQ(w.focused(), "rail-edit-panel");
    // The panel has two stops, so Tab goes groups, panel, groups: this third Tab puts the keyboard
    // back on "rail-edit-groups" for the enter that follows.
    w.press(Qt::Key_Tab);
    w.press(Qt::Key_Return);
    EXPECT_TRUE(w.shell().groups_editor);
}

TEST(KeyRouting, AnotherRoomChosenBesideTheDetailsClosesThem) {
    {
        SCOPED_TRACE("down on the room list");
        Window w;
        w.focus("rooms");
        w.press(Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_TRUE(w.nav().details_open);
        // Focus is set again because the Down has to come from the room list with the details
        // already open.
        w.focus("rooms");
        w.press(Qt::Key_Down);
        EXPECT_NE(w.open_room(), alfa);
        EXPECT_FALSE(w.nav().details_open);
    }
    {
        SCOPED_TRACE("a click on a room");
        Window w;
        // This changes the shell's state directly, without a key or a click, so the window has to
        // settle before the widgets reflect it.
        set_details_open(w.shell(), true);
        w.settle();
        w.click(w.row_of("!c:x"));
        EXPECT_EQ(w.open_room(), (RoomKey{"!c:x", account}));
        EXPECT_FALSE(w.nav().details_open);
    }
    {
        SCOPED_TRACE("the panel's own keys");
        Window w;
        set_details_open(w.shell(), true);
        w.settle();
        // Gives the keyboard to the window itself, which is where the details panel's keys are
        // handled. Down then leaves the room alone, while the same key from the room list in the
        // first block opens another.
        w.window.setFocus(Qt::OtherFocusReason);
        w.press(Qt::Key_Down);
        EXPECT_EQ(w.open_room(), alfa) << "outside the room list the panel keeps the keys";
        EXPECT_TRUE(w.nav().details_open);
        w.focus("rooms");
        w.press(Qt::Key_Escape);
        EXPECT_FALSE(w.nav().details_open) << "escape closes it from the room list too";
    }
}

TEST(KeyRouting, AClosingDialogGivesTheKeyboardBackToWhereItWas) {
    {
        SCOPED_TRACE("the new room dialog, opened through the menu");
        Window w;
        w.focus("rooms");
        w.press(Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_TRUE(w.window.menu_open());
        w.click("menu-new-room");
        ASSERT_TRUE(w.shell().new_room);
        w.press(Qt::Key_Escape);
        EXPECT_FALSE(w.shell().new_room);
        // The keyboard skips the menu on its way back: it returns to the list that had it before
        // the menu opened, not to the menu entry that led to the dialog.
        EXPECT_EQ(w.focused(), "rooms");
    }
    {
        SCOPED_TRACE("the room edit dialog, opened from the details");
        Window w;
        w.focus("rooms");
        w.press(Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_TRUE(w.nav().details_open);
        w.window.open_room_edit();
        w.settle();
        ASSERT_TRUE(w.shown("room-edit-layer"));
        w.press(Qt::Key_Escape);
        EXPECT_FALSE(w.shown("room-edit-layer"));
        // Here the way back is the window and not "rooms": opening the details had already taken
        // the keyboard off the list, and the dialog returns it to its last holder.
        EXPECT_EQ(QApplication::focusWidget(), &w.window)
            << "the details' keys are the window's: " << w.focused().toStdString();
    }
    {
        SCOPED_TRACE("the search draws its caret only while it has the keyboard");
        Window w;
        w.focus("room-search");
        w.press(Qt::Key_L);
        // A lambda, so that the field is drawn afresh at each call: once with the keyboard in it
        // and once without. The character 0x2502 is the vertical bar that the field draws as its
        // caret.
        const auto drawn = [&] { return testwidgets::drawn_text(w.find("room-search")); };
        EXPECT_TRUE(drawn().contains(QChar(0x2502)));
        w.focus("rooms");
        w.settle();
        EXPECT_FALSE(drawn().contains(QChar(0x2502))) << drawn().toStdString();
    }
}

// Each page and dialog the menu opens, and the pages' own keys, with the keyboard where a user
// left it; escape closes what opened, and the keyboard must be back there with no page, dialog
// or menu left on screen.
TEST(KeyRouting, EveryPageAndDialogGivesTheKeyboardBackWhenEscapeClosesIt) {
    struct Case {
        std::string_view name;
        QString from;
        // The menu entry's position (the list has no account rows here), or the page's own
        // control+shift key when there is no menu on the way.
        int entry;
        // Read only when entry is negative; the rows that go through the menu leave it empty.
        Qt::Key page_key;
        int escapes;
        // Usually the same as `from`. The settings row differs: the first escape returns from the
        // page to the menu, the second closes the menu, and the keyboard ends on the menu button.
        QString back;
    };
    const Case cases[] = {
        {"\"Impostazioni\": the page, then the menu, closes to the menu button",
         "rooms",
         0,
         {},
         2,
         "rail-menu"},
        {"\"Dispositivi\"", "rooms", 1, {}, 1, "rooms"},
        {"\"Notifiche\"", "rooms", 2, {}, 1, "rooms"},
        {"\"Nuova chat\"", "rooms", 4, {}, 1, "rooms"},
        {"\"Nuova stanza\"", "rooms", 5, {}, 1, "rooms"},
        {"\"Unisciti\"", "rooms", 6, {}, 1, "rooms"},
        {"\"Dispositivi\" from the editor", "composer-editor", 1, {}, 1, "composer-editor"},
        {"\"Dispositivi\" from the menu button", "rail-menu", 1, {}, 1, "rail-menu"},
        {"the device page's key from the editor", "composer-editor", -1, Qt::Key_V, 1,
         "composer-editor"},
        {"the notifications' key from the timeline", "timeline-text", -1, Qt::Key_N, 1,
         "timeline-text"},
    };
    const auto control_shift = Qt::ControlModifier | Qt::ShiftModifier;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w;
        w.focus(c.from);
        // A negative entry means the page is opened by its own key with no menu involved.
        if (c.entry < 0) {
            w.press(c.page_key, control_shift);
        } else {
            // The menu button opens it with enter, anything else with the menu's key.
            if (c.from == "rail-menu")
                w.press(Qt::Key_Return);
            else
                w.press(Qt::Key_M, control_shift);
            ASSERT_TRUE(w.window.menu_open());
            for (int i = 0; i < c.entry; ++i)
                w.press(Qt::Key_Down);
            // The cursor starts on entry 0, so entry 4 takes four Downs to reach "Nuova chat" and
            // entry 0 takes none.
            w.press(Qt::Key_Return);
        }
        // Entries 4 to 6 all count through new_room: a new chat, a new room and joining one share
        // that dialog. Without this check, a press that opened nothing would pass the checks
        // below.
        ASSERT_TRUE(w.window.settings_open() || w.nav().devices_open ||
                    w.nav().notifications_open || w.shell().new_room)
            << "something opened";
        for (int i = 0; i < c.escapes; ++i)
            w.press(Qt::Key_Escape);
        EXPECT_FALSE(w.window.menu_open());
        EXPECT_FALSE(w.nav().devices_open);
        EXPECT_FALSE(w.nav().notifications_open);
        EXPECT_FALSE(w.shell().new_room);
        // Compared as std::string so that a failure prints the names as text.
        EXPECT_EQ(w.focused().toStdString(), c.back.toStdString());
    }
}

TEST(KeyRouting, TheWindowsKeysReachPastTheComposerAndARightClickMarksItsRow) {
    Window w;
    w.focus("composer-editor");
    w.press(Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(w.nav().devices_open);
    w.press(Qt::Key_Escape);
    EXPECT_FALSE(w.nav().devices_open);

    QWidget* beta = w.row_of("!b:x");
    ASSERT_NE(beta, nullptr);
    // Taken from the window's current palette, so the check follows the theme instead of a fixed
    // colour.
    const QColor accent = to_colour(w.window.palette().accent);
    // The row's corner pixel must not have the accent before the click, or finding it there
    // afterwards would prove nothing. The same widget is grabbed both times, so the row has to
    // survive the menu's opening.
    EXPECT_NE(beta->grab().toImage().pixelColor(0, 0), accent);
    QTest::mouseClick(beta, Qt::RightButton, {}, beta->rect().center());
    w.settle();
    ASSERT_TRUE(w.window.room_menu());
    EXPECT_EQ(beta->grab().toImage().pixelColor(0, 0), accent)
        << "the row the menu acts on is marked";
}

TEST(KeyRouting, TabReachesTheComposerFromTheRoomListAndComesBack) {
    Window w;
    w.focus("rooms");
    // Past its last stop the composer hands the keyboard to the menu button, the first stop of
    // the wide window, so the order is a circle both ways.
    const QStringList forward{
        "room-info",       "timeline-text",   "composer-editor", "composer-emoji-toggle",
        "composer-attach", "composer-record", "rail-menu"};
    // Starts on "rooms", which is why the list leaves it out, and takes one Tab for each stop.
    for (const QString& stop : forward) {
        w.press(Qt::Key_Tab);
        EXPECT_EQ(w.focused(), stop);
    }
    // Backwards the menu button, the first stop of the wide window, leads into the composer's
    // last.
    w.focus("rail-menu");
    // The forward order mirrored: it starts from the menu button, where the forward walk ended,
    // and ends on "rooms", where that one began.
    const QStringList backward{"composer-record",
                               "composer-attach",
                               "composer-emoji-toggle",
                               "composer-editor",
                               "timeline-text",
                               "room-info",
                               "rooms"};
    for (const QString& stop : backward) {
        // Qt reports shift+Tab as Key_Backtab with the shift modifier still set, so the simulated
        // press carries both.
        w.press(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(w.focused(), stop);
    }

    // Enter on a room opens it with the keyboard in its composer.
    w.focus("rooms");
    w.press(Qt::Key_Down);
    // Down has opened another room by now. Setting the focus again makes sure the enter comes from
    // the list.
    w.focus("rooms");
    w.press(Qt::Key_Return);
    EXPECT_EQ(w.focused(), "composer-editor");
}

} // namespace
} // namespace pomeli

// Widgets can't be created before a QApplication exists, so the tests start through the helper and
// not through gtest's stock main.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
