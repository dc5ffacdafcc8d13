// The whole window composed from the shell's state: which columns, panels and layers each layout
// shows, which of them lie over which, where the keyboard ends up after a frame, and the room
// information opener of the chat header with its click, its keys and its focus once it leads
// nowhere.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/room_details_actions.hpp"
#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/composer/composer_widget.hpp"
#include "dezazo-rurodir/src/signin/signin_view.hpp"
#include "dezazo-rurodir/src/timeline/thread_panel.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/shown_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "testing/temp_dir.hpp"
#include "zidaru-zozado/src/session/start_session.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace pomeli {
namespace {

// Checks what the main window shows, stacks and focuses for a given shell state. A test builds a
// Shell, usually with signed_in, hands it over to a Window of a chosen width, changes the state or
// sends input, and then looks widgets up by their id. State changed directly on the shell reaches
// the screen with settle, so the checks of a new layout come after it; the tests of an outdated
// opener leave it out on purpose. A width of 800 px is the narrowest that still gets the wide
// layout.
constexpr AccountId account = 6;

struct Window : testwidgets::ShownWindow {
    using ShownWindow::ShownWindow;
    // The window's own child that holds `widget`: the layer it lies in.
    int layer_index(const QWidget* widget) {
        // Climbs until the parent is the window itself. Qt keeps a widget's children in stacking
        // order, so a larger index lies further on top. A null widget, or one outside the window,
        // ends the climb at null and gives -1.
        while (widget && widget->parentWidget() != &window)
            widget = widget->parentWidget();
        return static_cast<int>(window.children().indexOf(widget));
    }
};

// Signed in with two joined rooms, Alfa selected and open in the chat column.
Shell signed_in() {
    // The order matters: the rooms enter the sidebar, one of them is selected, and only then is
    // the selected room opened. The selection is checked with EXPECT because ASSERT returns
    // without a value and cannot be used in a function that returns a Shell.
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    Shell shell = new_shell(launch, {});
    apply_room_updated(shell.nav.sidebar, testrooms::joined_room(account, "!a:x", "Alfa", 3));
    apply_room_updated(shell.nav.sidebar, testrooms::joined_room(account, "!b:x", "Beta", 3));
    EXPECT_TRUE(select_room(shell.nav.sidebar, RoomKey{"!a:x", account}));
    open_selected_room(shell.nav);
    return shell;
}

// Only the id and the text are set; the other fields keep their defaults. Tests pass this row to
// open_thread_panel along with the room that signed_in opened.
TimelineRow thread_root() {
    TimelineRow row;
    row.identity.id = "$root";
    row.text = "Radice";
    return row;
}

TEST(WindowComposition, WhatEachLayoutAndPanelShows) {
    // Each case names only the widgets it is about; one missing from `shown` is not checked at
    // all. `open` runs on a window that already exists, before it settles.
    struct Case {
        const char* name;
        int width;
        bool chat_open;
        std::function<void(Window&)> open;
        std::map<QString, bool> shown;
    };
    const auto none = [](Window&) {};
    // These two only edit the shell's state, while the menu and dialog cases call methods of the
    // window. Both kinds show their effect after the same settle.
    const auto details = [](Window& w) { set_details_open(w.shell(), true); };
    const auto thread = [](Window& w) {
        w.shell().thread_panel = open_thread_panel(w.nav().open_room, thread_root());
    };
    const std::vector<Case> cases{
        {"wide at 800 px",
         800,
         false,
         none,
         {{"rail", true},
          {"rail-menu", true},
          {"navigation-rail", true},
          {"rail-edit", true},
          {"room-list", true},
          {"chat-column", true},
          {"back-to-rooms", false},
          {"room-info", true},
          {"room-details", false},
          {"thread-panel", false}}},
        {"narrow at 799 px with the room list",
         799,
         false,
         none,
         {{"rail", false}, {"room-list", true}, {"chat-column", false}}},
        {"narrow at 799 px with the chat",
         799,
         true,
         none,
         {{"rail", false},
          {"room-list", false},
          {"chat-column", true},
          {"back-to-rooms", true},
          {"room-info", true}}},
        {"wide with the details open",
         1120,
         false,
         details,
         {{"room-details", true}, {"chat-column", true}, {"room-info", false}}},
        {"narrow with the details open",
         600,
         true,
         details,
         {{"room-details", true}, {"room-info", false}}},
        {"wide with a thread open",
         1120,
         false,
         thread,
         {{"thread-panel", true}, {"chat-column", true}, {"room-list", true}}},
        {"narrow with a thread open over the chat",
         600,
         true,
         thread,
         {{"thread-panel", true}, {"chat-column", true}}},
        {"wide with the menu open",
         1120,
         false,
         [](Window& w) { w.window.toggle_menu(); },
         {{"menu-drawer", true}, {"chat-column", true}}},
        {"wide with the rail edit panel open",
         1120,
         false,
         [](Window& w) { w.shell().rail.edit_open = true; },
         {{"rail-edit-panel", true}, {"rail", true}}},
        {"wide with a room menu",
         1120,
         false,
         [](Window& w) {
             // Beta is not the selected room, so this also shows that the menu of a room does not
             // depend on that room being open.
             w.window.open_room_menu(RoomKey{"!b:x", account}, QPoint(200, 200));
         },
         {{"room-menu", true}}},
        {"wide with the room edit dialog",
         1120,
         false,
         [](Window& w) { w.window.open_room_edit(); },
         {{"room-edit-layer", true}, {"room-info", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh shell and window for each case, so that no panel left open by one case can show
        // up in the next.
        Window w(signed_in(), c.width);
        w.nav().chat_open = c.chat_open;
        c.open(w);
        w.settle();
        for (const auto& [id, shown] : c.shown)
            EXPECT_EQ(w.shown(id), shown) << id.toStdString();
    }
}

// The three parts fill the 760 px of the rail without a gap: the entries run from 64 to 720 and
// the edit button takes the last 40. QRect::bottom() is the last row inside the rectangle, 719 for
// the entries, hence the + 1 before it is compared with the top of the button.
TEST(WindowComposition, TheRailColumnStacksTheMenuTheEntriesAndTheEditButton) {
    Window w(signed_in(), 1120);
    const QWidget* rail = w.find("rail");
    ASSERT_NE(rail, nullptr);
    EXPECT_EQ(rail->geometry(), QRect(0, 0, 72, 760));
    const QRect menu = w.find("rail-menu")->geometry();
    const QRect entries = w.find("navigation-rail")->geometry();
    const QRect edit = w.find("rail-edit")->geometry();
    EXPECT_LE(menu.bottom(), 64);
    EXPECT_EQ(entries.top(), 64);
    EXPECT_EQ(entries.bottom() + 1, edit.top());
    // The edit button spans the rail (bar its 1 px border) at its foot, 40 px high.
    EXPECT_EQ(edit, QRect(0, 760 - 40, 71, 40));
}

// Adding the invite leaves the selection on Alfa, so the header and the composer are those of Alfa
// at first. Selecting the invite then has to take away the room's name, its information opener and
// the composer together, as there is no joined room to write to.
TEST(WindowComposition, TheHeaderFollowsTheSelectionAndAnInviteShowsNoRoom) {
    Shell shell = signed_in();
    RoomSummary invite = testrooms::joined_room(account, "!inv:x", "Invito");
    invite.is_invite = true;
    apply_room_updated(shell.nav.sidebar, invite);
    Window w(std::move(shell), 1120);
    EXPECT_EQ(w.window.chat_column().header_name(), "Alfa");
    EXPECT_TRUE(w.shown("composer"));

    ASSERT_TRUE(select_room(w.nav().sidebar, RoomKey{"!inv:x", account}));
    w.settle();
    EXPECT_EQ(w.window.chat_column().header_name(), "Nessuna stanza");
    EXPECT_FALSE(w.shown("room-info"));
    EXPECT_FALSE(w.shown("composer"));
}

TEST(WindowComposition, LaterLayersLieOverEarlierOnes) {
    Window w(signed_in(), 600);
    w.nav().chat_open = true;
    set_details_open(w.shell(), true);
    w.shell().thread_panel = open_thread_panel(w.nav().open_room, thread_root());
    w.settle();
    // The narrow thread panel lies over the details, which lie over the chat column.
    EXPECT_LT(w.layer_index(w.find("chat-column")), w.layer_index(w.find("room-details")));
    EXPECT_LT(w.layer_index(w.find("room-details")), w.layer_index(w.find("thread-panel")));

    // The wide window with every overlay open at once.
    Window wide(signed_in(), 1120);
    // The shell's fields and the window's own overlays are opened together and settled once. The
    // room edit dialog follows in a second step, and the loop below expects the drawer and the
    // room menu to have stayed open beneath it.
    set_details_open(wide.shell(), true);
    wide.shell().thread_panel = open_thread_panel(wide.nav().open_room, thread_root());
    wide.shell().rail.edit_open = true;
    wide.window.toggle_menu();
    wide.window.open_room_menu(RoomKey{"!b:x", account}, QPoint(100, 100));
    wide.settle();
    wide.window.open_room_edit();
    wide.settle();
    // Listed from bottom to top. Comparing each layer with the one before it is enough to prove
    // the whole order. Checking first that a layer is shown keeps a missing widget, whose index
    // would be -1, from passing as the lowest.
    const QStringList order{"chat-column", "room-details", "thread-panel",   "rail-edit-panel",
                            "menu-drawer", "room-menu",    "room-edit-layer"};
    for (qsizetype i = 0; i < order.size(); ++i) {
        ASSERT_TRUE(wide.shown(order[i])) << order[i].toStdString();
        if (i > 0) {
            EXPECT_LT(wide.layer_index(wide.find(order[i - 1])),
                      wide.layer_index(wide.find(order[i])))
                << order[i - 1].toStdString() << " under " << order[i].toStdString();
        }
    }
}

TEST(WindowComposition, TheSignInViewStandsInForEverythingAndLeavesTheTitle) {
    testing::TempDir root;
    // The view's channels lead to no worker: nothing is signed in, the view only stands there.
    auto [view_link, params] = engine::backend_launch_state(root.path(), std::nullopt, nullptr);
    Shell shell = signed_in();
    // The view's end of the link moves into the shell, while `params` stays here and keeps the
    // engine's end, through which the test itself sends the status below.
    shell.signin_link = std::make_shared<engine::SignInLink>(std::move(view_link));
    // The details and the thread are open in the state, so if their panels are missing it is
    // because of the sign-in view and not because nobody opened them.
    shell.nav.details_open = true;
    shell.thread_panel = open_thread_panel(shell.nav.open_room, thread_root());
    Window w(std::move(shell), 1120);
    ASSERT_NE(w.window.signin_view(), nullptr);
    w.settle();
    const char* const columns[] = {"rail", "room-list", "chat-column", "room-details",
                                   "thread-panel"};
    // Before the engine's first word nothing is drawn: a stored account may still unlock.
    EXPECT_FALSE(w.window.signin_view()->isVisible());
    for (const char* id : columns)
        EXPECT_FALSE(w.shown(id)) << id;

    // Sending only puts the status in the channel. pump_pass has to take it out before settle can
    // show the view, so the two calls below cannot be swapped.
    ASSERT_TRUE(params.events.try_send(engine::signin_event::Status{
        engine::SignInMode::new_sign_in, engine::SignInFailure::none, 0}));
    // No worker runs here, so no timer pumps: the pass is run by hand.
    w.window.pump_pass();
    w.settle();
    EXPECT_TRUE(w.window.signin_view()->isVisible());
    // The view names the window itself; the shell's title of the active profile waits.
    EXPECT_NE(w.window.windowTitle(), "Pomeli");
    for (const char* id : columns)
        EXPECT_FALSE(w.shown(id)) << id;
}

TEST(WindowComposition, TheNarrowWindowShowsTheChatOnceTheComposerTakesTheKeyboard) {
    Window w(signed_in(), 799);
    ASSERT_FALSE(w.nav().chat_open);
    ASSERT_FALSE(w.shown("chat-column"));
    // The composer is asked to take the keyboard while the narrow window still shows the room
    // list. The test never sets chat_open: the frame has to set it, since a hidden composer cannot
    // hold the keyboard.
    composer_view::focus_composer(w.shell().composer);
    w.settle();
    EXPECT_TRUE(w.nav().chat_open);
    EXPECT_TRUE(w.shown("chat-column"));
    EXPECT_FALSE(w.shown("room-list"));
    // The focus sits on a widget inside the composer, so the check is for an ancestor and not for
    // the composer widget itself.
    EXPECT_TRUE(w.window.composer_widget().isAncestorOf(QApplication::focusWidget()));
}

// The reverse of the test before: here chat_open is set by hand and the keyboard has to follow.
// The focus is placed while the room list still shows; the frame that swaps in the chat must then
// move it to the composer, even when it was on the window itself.
TEST(WindowComposition, FocusLeftOnHiddenControlsOfTheNarrowChatGoesToTheComposer) {
    for (const char* id : {"room-search", "unread-filter", "main-window"}) {
        SCOPED_TRACE(id);
        Window w(signed_in(), 600);
        if (QString(id) == "main-window")
            w.window.setFocus(Qt::OtherFocusReason);
        else
            w.focus(id);
        w.nav().chat_open = true;
        w.settle();
        EXPECT_TRUE(w.window.composer_widget().isAncestorOf(QApplication::focusWidget()))
            << w.focused().toStdString();
    }
}

// The opener disappears as soon as the details are open, so the keyboard cannot stay on it and
// falls back to the window.
TEST(RoomInfoOpener, AClickOpensTheDetailsAndTheKeyboardGoesToTheWindow) {
    Window w(signed_in(), 1120);
    ASSERT_TRUE(w.shown("room-info"));
    w.click("room-info");
    EXPECT_TRUE(w.nav().details_open);
    EXPECT_TRUE(w.shown("room-details"));
    EXPECT_FALSE(w.shown("room-info"));
    EXPECT_EQ(QApplication::focusWidget(), &w.window);
}

// A launch left at its defaults names no account, which gives the first case. In the second the
// invite is already selected when the window is built, so the opener must be missing from the very
// first frame and not just go away after a change.
TEST(RoomInfoOpener, NoOpenerWithoutASessionOrForAnInvite) {
    ShellLaunch offline;
    Window demo(new_shell(offline, {}), 1120);
    EXPECT_FALSE(demo.shown("room-info"));

    Shell shell = signed_in();
    RoomSummary invite = testrooms::joined_room(account, "!inv:x", "Invito");
    invite.is_invite = true;
    apply_room_updated(shell.nav.sidebar, invite);
    ASSERT_TRUE(select_room(shell.nav.sidebar, RoomKey{"!inv:x", account}));
    Window w(std::move(shell), 1120);
    EXPECT_FALSE(w.shown("room-info"));
}

TEST(RoomInfoOpener, EnterAndSpaceOnTheFocusedOpenerOpenTheDetails) {
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Space}) {
        SCOPED_TRACE(key);
        // A new window for each key, because the first press opens the details and hides the
        // opener. Tab from the room list is what brings the keyboard to it.
        Window w(signed_in(), 1120);
        w.focus("rooms");
        w.press(Qt::Key_Tab);
        ASSERT_EQ(w.focused(), "room-info");
        w.press(key);
        EXPECT_TRUE(w.nav().details_open);
        EXPECT_EQ(QApplication::focusWidget(), &w.window);
    }
    // With control the key is the window's own: the opener does not open.
    Window w(signed_in(), 1120);
    w.focus("rooms");
    w.press(Qt::Key_Tab);
    ASSERT_EQ(w.focused(), "room-info");
    w.press(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_FALSE(w.nav().details_open);
}

// The opener must pass Tab on in both directions instead of holding it. Qt reports Shift+Tab as
// Key_Backtab with the shift modifier, so the cases send that pair. What precedes the opener
// depends on the layout: the room list when wide, the back button when narrow.
TEST(RoomInfoOpener, TabMovesOnFromTheOpenerBothWays) {
    struct Case {
        int width;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* before; // where the keyboard was before the opener
        const char* after;
    };
    for (const Case& c :
         {Case{1120, Qt::Key_Tab, Qt::NoModifier, "rooms", "timeline-text"},
          Case{1120, Qt::Key_Backtab, Qt::ShiftModifier, "rooms", "rooms"},
          Case{600, Qt::Key_Tab, Qt::NoModifier, "back-to-rooms", "timeline-text"},
          Case{600, Qt::Key_Backtab, Qt::ShiftModifier, "back-to-rooms", "back-to-rooms"}}) {
        SCOPED_TRACE(::testing::Message() << c.width << " " << c.modifiers.toInt());
        Window w(signed_in(), c.width);
        // A narrow window has the opener on screen only with the chat open, so the flag follows
        // the width: set at 600, clear at 1120.
        w.nav().chat_open = c.width < 800;
        w.settle();
        w.focus(c.before);
        w.press(Qt::Key_Tab);
        ASSERT_EQ(w.focused(), "room-info");
        w.press(c.key, c.modifiers);
        EXPECT_EQ(w.focused(), c.after);
        EXPECT_FALSE(w.nav().details_open);
    }
}

TEST(RoomInfoOpener, AnOpenerOfAnEarlierRoomOpensNothingAndGivesUpTheKeyboard) {
    Window w(signed_in(), 1120);
    w.focus("rooms");
    w.press(Qt::Key_Tab);
    ASSERT_EQ(w.focused(), "room-info");
    // Kept for comparison: the refused key press leaves the details closed, yet this value must
    // have changed by then.
    const auto drawn = w.nav().panels.open[0];
    // Another room is selected; the opener on screen was drawn for the first.
    ASSERT_TRUE(select_room(w.nav().sidebar, RoomKey{"!b:x", account}));
    // Sent straight to the widget with no settle after the selection. Settling first would redraw
    // the opener for Beta, and the key would then open the details rightly.
    QTest::keyClick(w.find("room-info"), Qt::Key_Return);
    EXPECT_FALSE(w.nav().details_open);
    EXPECT_NE(w.nav().panels.open[0], drawn);
    w.settle();
    EXPECT_EQ(QApplication::focusWidget(), &w.window);

    // A click on a drawing made before the selection moved opens nothing either.
    w.settle();
    ASSERT_TRUE(w.shown("room-info"));
    // The opener was last drawn for Beta, so going back to Alfa makes it outdated again, this time
    // for the mouse.
    ASSERT_TRUE(select_room(w.nav().sidebar, RoomKey{"!a:x", account}));
    QWidget* info = w.find("room-info");
    QTest::mouseClick(info, Qt::LeftButton, {}, info->rect().center());
    EXPECT_FALSE(w.nav().details_open);
}

// No key is pressed on the outdated opener here; the change of room and the next frame are enough
// to take the keyboard from it. In the narrow chat it goes to the composer, where the wide layout
// gives it to the window.
TEST(RoomInfoOpener, AStaleOpenerInTheNarrowChatHandsTheKeyboardToTheComposer) {
    Window w(signed_in(), 600);
    w.nav().chat_open = true;
    w.settle();
    w.focus("back-to-rooms");
    w.press(Qt::Key_Tab);
    ASSERT_EQ(w.focused(), "room-info");
    ASSERT_TRUE(select_room(w.nav().sidebar, RoomKey{"!b:x", account}));
    w.settle();
    EXPECT_TRUE(w.window.composer_widget().isAncestorOf(QApplication::focusWidget()))
        << w.focused().toStdString();
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
