// The window's keys over the real window: which focus a key needs and which it works from, what
// the room search keeps, what the keys that work from anywhere do, and the invite keys that act
// only from the room list.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"
#include "dezazo-rurodir/src/timeline/thread_panel.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/shown_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace pomeli {
namespace {

// The signed-in shell, its rooms and the keys the tests compare with all use this account, since a
// key matches only with the same account.
constexpr AccountId account = 5;

// Short ways into the shell behind the shown window. The timeline one follows the shell's current
// timeline, so it may be called only while a room is open.
struct Window : testwidgets::ShownWindow {
    using ShownWindow::ShownWindow;
    Sidebar& sidebar() { return window.navigation().sidebar; }
    TimelineState& timeline() { return *window.shell().timeline; }
};

// A launch without an account gives the offline demonstration, which comes with its own rooms and
// history. Tests that need an invite or a space use the signed-in shell below.
Shell demo() {
    ShellLaunch launch;
    return new_shell(launch, {});
}

RoomSummary room(std::string id, std::string name) {
    return testrooms::joined_room(account, std::move(id), std::move(name), 3);
}

// Signed in: a space with one child, an invite and two joined rooms; Alfa open in the chat
// column, the invite selected.
Shell with_invite() {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    Shell shell = new_shell(launch, {});
    RoomSummary space = room("!s:x", "Progetti");
    space.is_space = true;
    space.space_children = {"!a:x"};
    apply_room_updated(shell.nav.sidebar, space);
    RoomSummary invite = room("!inv:x", "Invito");
    invite.is_invite = true;
    apply_room_updated(shell.nav.sidebar, invite);
    apply_room_updated(shell.nav.sidebar, room("!a:x", "Alfa"));
    apply_room_updated(shell.nav.sidebar, room("!b:x", "Beta"));
    // Opening and selecting are separate steps, and the order makes them differ: "!a:x" is opened
    // while selected, then the selection moves to the invite without opening it. These are EXPECT
    // checks because an ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(select_room(shell.nav.sidebar, RoomKey{"!a:x", account}));
    open_selected_room(shell.nav);
    EXPECT_TRUE(select_room(shell.nav.sidebar, RoomKey{"!inv:x", account}));
    return shell;
}

std::size_t list_top(Window& w) {
    return w.timeline().list.logical_scroll_top().index;
}

// Held with control, home, end and the page keys belong to the timeline, wherever the focus is.
// Each row presses one from a different place, then checks the timeline's change and that the
// focus did not move.
TEST(ShellKeys, TimelineKeysWorkFromEveryPlaceTheyAreNotTaken) {
    struct Case {
        std::string_view name;
        QString focus;
        Qt::Key key;
        // Gets the number of rows and the selection as they were just before the key, so each
        // check compares against the state it started from.
        std::function<void(Window&, std::size_t rows, std::optional<std::size_t> selected)> check;
    };
    const auto at_start = [](Window& w, std::size_t, std::optional<std::size_t> selected) {
        EXPECT_EQ(list_top(w), 0u);
        EXPECT_EQ(w.sidebar().selected_index, selected) << "the room list keeps its selection";
    };
    const auto at_end = [](Window& w, std::size_t rows, std::optional<std::size_t>) {
        // At the end the list reports the row count itself as its top, one past the last row's
        // index.
        EXPECT_EQ(list_top(w), rows);
    };
    const auto older = [](Window& w, std::size_t rows, std::optional<std::size_t>) {
        // One page of older history in the demonstration is 25 rows.
        EXPECT_EQ(w.timeline().history.rows.size(), rows + 25);
    };
    const auto newer = [](Window& w, std::size_t rows, std::optional<std::size_t>) {
        EXPECT_EQ(w.timeline().history.rows.size(), rows + 1);
    };
    const Case cases[] = {
        {"ctrl+home on the room list", "rooms", Qt::Key_Home, at_start},
        {"ctrl+home in the room search", "room-search", Qt::Key_Home, at_start},
        {"ctrl+home on the rail", "navigation-rail", Qt::Key_Home, at_start},
        {"ctrl+home on the timeline", "timeline-text", Qt::Key_Home, at_start},
        {"ctrl+end on the room list", "rooms", Qt::Key_End, at_end},
        {"ctrl+end on the rail's edit button", "rail-edit", Qt::Key_End, at_end},
        {"ctrl+page up on the room list", "rooms", Qt::Key_PageUp, older},
        {"ctrl+page up in the room search", "room-search", Qt::Key_PageUp, older},
        {"ctrl+page down on the rail", "navigation-rail", Qt::Key_PageDown, newer},
        {"ctrl+page down on the timeline", "timeline-text", Qt::Key_PageDown, newer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w(demo());
        // The fourth room, not the first: without control, home selects the first room. If the
        // list took ctrl+home as plain home, the selection would move and at_start would notice.
        ASSERT_TRUE(select_room(w.sidebar(), w.sidebar().rooms[w.sidebar().visible[3]].key()));
        w.window.open_selected_room();
        w.settle();
        // Start from the other end, so a jump that does nothing shows.
        timeline_jump(w.timeline(), c.key != Qt::Key_End);
        // Read after the jump and before the key, since these are the values the check compares
        // with.
        const auto selected = w.sidebar().selected_index;
        const std::size_t rows = w.timeline().history.rows.size();
        w.focus(c.focus);
        w.press(c.key, Qt::ControlModifier);
        c.check(w, rows, selected);
        EXPECT_EQ(w.focused(), c.focus) << "the focus stays where it was";
    }
}

// Without control, home and end move the selection when the room list has the focus, and the
// search takes letters as text. The test is one sequence, and each key starts from the selection
// and the text the last one left.
TEST(ShellKeys, RoomListKeysWithoutControlAndTheSearchText) {
    Window w(demo());
    w.focus("rooms");
    w.press(Qt::Key_End);
    EXPECT_EQ(w.sidebar().selected_index, w.sidebar().visible.back());
    w.press(Qt::Key_Home);
    EXPECT_EQ(w.sidebar().selected_index, w.sidebar().visible.front());
    // Up and down move the selection from the timeline too; home and end are the timeline's.
    w.focus("timeline-text");
    w.press(Qt::Key_Down);
    // Home had selected the first room, so one step down from the timeline gives the second. The
    // next check shows that the move opens the room as well as selecting it.
    EXPECT_EQ(w.sidebar().selected_index, w.sidebar().visible[1]);
    EXPECT_EQ(w.window.navigation().open_room, w.sidebar().rooms[w.sidebar().visible[1]].key());

    w.focus("room-search");
    for (Qt::Key key : {Qt::Key_C, Qt::Key_A})
        w.press(key);
    EXPECT_EQ(w.sidebar().query, "ca");
    // With control or alt held the text stays; home and end stay in the search.
    w.press(Qt::Key_X, Qt::AltModifier);
    w.press(Qt::Key_Home);
    EXPECT_EQ(w.sidebar().query, "ca");
    EXPECT_EQ(w.focused(), "room-search");
    // Home was pressed just before, yet backspace still removes the last letter: the search is
    // edited at its end.
    w.press(Qt::Key_Backspace);
    EXPECT_EQ(w.sidebar().query, "c");
    w.press(Qt::Key_Escape);
    EXPECT_EQ(w.sidebar().query, "");

    w.focus("timeline-text");
    w.press(Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(w.focused(), "room-search");
}

// Escape peels off one layer at a time: the media viewer, then the thread panel, then the search
// text. The focus is put in the search on purpose, because there escape would otherwise clear the
// text at once.
TEST(ShellKeys, EscapeClosesTheMediaViewerThenTheThreadPanelFromAnywhere) {
    Window w(demo());
    w.window.shell().thread_panel =
        open_thread_panel(w.window.navigation().open_room, w.timeline().history.rows.back());
    // Both overlays are open from here, so the first escape has to choose between them.
    w.timeline().viewer_event = w.timeline().history.rows.back().identity.id;
    w.settle();
    w.focus("room-search");
    // Gives the search some text, which must survive both overlays closing.
    w.press(Qt::Key_A);
    w.press(Qt::Key_Escape);
    EXPECT_FALSE(w.timeline().viewer_event);
    EXPECT_TRUE(w.window.shell().thread_panel) << "one escape, one overlay";
    EXPECT_EQ(w.focused(), "timeline-text");
    w.focus("room-search");
    w.press(Qt::Key_Escape);
    EXPECT_FALSE(w.window.shell().thread_panel);
    EXPECT_EQ(w.sidebar().query, "a") << "the search keeps its text while an overlay closes";
    // No overlay is left, so now escape reaches the text.
    w.press(Qt::Key_Escape);
    EXPECT_EQ(w.sidebar().query, "");
}

// Enter, delete and backspace mean something else in most places, so they answer the selected
// invite only from the room list or the window itself. Elsewhere they must leave the invite alone,
// even though it is still selected.
TEST(ShellKeys, InvitesAnswerOnlyFromTheRoomListOrTheWindow) {
    struct Case {
        std::string_view name;
        QString focus; // empty: the window itself
        Qt::Key key;
        bool answered;
    };
    const Case cases[] = {
        {"enter on the room list accepts", "rooms", Qt::Key_Return, true},
        {"delete on the room list rejects", "rooms", Qt::Key_Delete, true},
        {"backspace on the window rejects", "", Qt::Key_Backspace, true},
        {"backspace in the search edits the text", "room-search", Qt::Key_Backspace, false},
        {"enter on the timeline leaves it", "timeline-text", Qt::Key_Return, false},
        {"delete on the rail leaves it", "navigation-rail", Qt::Key_Delete, false},
        {"backspace on the filters leaves it", "unread-filter", Qt::Key_Backspace, false},
        {"enter on the rail's edit button leaves it", "rail-edit", Qt::Key_Return, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w(with_invite());
        if (c.focus.isEmpty())
            w.window.setFocus(Qt::OtherFocusReason);
        else
            w.focus(c.focus);
        w.press(c.key);
        // An answer can show in two ways, as a command waiting in the window or as a state on the
        // invite itself, so either one counts. A key that was not taken leaves neither.
        const bool armed =
            invite_state(w.sidebar(), RoomKey{"!inv:x", account}) != InviteState::none;
        EXPECT_EQ(w.window.pending_command().has_value() || armed, c.answered);
    }
}

// Follows the whole circle in both directions, starting and ending at the menu button, so a stop
// that is missing, added or out of order fails at its own name.
TEST(ShellKeys, TabRunsThroughEveryStopOfTheWideWindowAndBack) {
    Shell shell = with_invite();
    // The helper leaves the invite selected. Selecting "!a:x" and opening it again gives the chat
    // column, whose composer supplies several of the stops below.
    ASSERT_TRUE(select_room(shell.nav.sidebar, RoomKey{"!a:x", account}));
    Window w(std::move(shell));
    w.window.open_selected_room();
    w.settle();
    w.focus("rail-menu");
    // The rail appears twice because it has two entries here, all conversations and the one space.
    // Tab visits both before it leaves the widget.
    const QStringList forward{"navigation-rail", "navigation-rail",
                              "rail-edit",       "unread-filter",
                              "room-search",     "rooms",
                              "room-info",       "timeline-text",
                              "composer-editor", "composer-emoji-toggle",
                              "composer-attach", "composer-record",
                              "rail-menu"};
    for (const QString& stop : forward) {
        w.press(Qt::Key_Tab);
        EXPECT_EQ(w.focused(), stop);
    }
    // The order is a circle: the composer hands tab on to the menu button, and backwards the
    // menu button leads into the composer.
    w.focus("rail-menu");
    const QStringList backward{"composer-record", "composer-attach", "composer-emoji-toggle",
                               "composer-editor", "timeline-text",   "room-info",
                               "rooms",           "room-search",     "unread-filter",
                               "rail-edit",       "navigation-rail", "navigation-rail",
                               "rail-menu"};
    for (const QString& stop : backward) {
        // Qt reports shift+tab as its own backtab key with shift held, so the test sends it in
        // that form.
        w.press(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(w.focused(), stop);
    }
}

// A choice on the rail needs a press and a release that belong together. The test breaks the pair
// in several ways, and each time the filter is first arranged so that a wrong choice would change
// it.
TEST(ShellKeys, TheRailFromTheKeyboard) {
    Window w(with_invite());
    w.focus("room-search");
    // ctrl+shift+s puts the keyboard on the rail at the filtering space.
    ASSERT_TRUE(set_space_filter(w.sidebar(), RoomKey{"!s:x", account}));
    w.press(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(w.focused(), "navigation-rail");
    EXPECT_EQ(w.window.shell().rail.focused, (RoomKey{"!s:x", account}));
    EXPECT_EQ(w.window.rail().tooltip().text(), "Spazio Matrix: Progetti");
    EXPECT_TRUE(w.window.rail().tooltip().isVisible());
    w.press(Qt::Key_Up);
    // An empty focused key stands for the entry of all conversations, which is no room and so has
    // no key.
    EXPECT_FALSE(w.window.shell().rail.focused);
    EXPECT_EQ(w.window.rail().tooltip().text(), "Tutte le conversazioni");
    // Enter chooses on its release, and not when the list changed in between.
    QTest::keyPress(w.find("navigation-rail"), Qt::Key_Return);
    QTest::keyRelease(w.find("navigation-rail"), Qt::Key_Return);
    // Choosing all conversations removes the space filter set above.
    EXPECT_FALSE(w.sidebar().space_filter);
    w.press(Qt::Key_End);
    QTest::keyPress(w.find("navigation-rail"), Qt::Key_Return);
    // Comes between the press and the release. The entry under the keyboard may no longer be the
    // one pressed, so the release must not choose the space.
    bump_navigation_revision(w.sidebar());
    QTest::keyRelease(w.find("navigation-rail"), Qt::Key_Return);
    EXPECT_FALSE(w.sidebar().space_filter);
    // A whole press and release with nothing in between does set the filter, which shows that the
    // case before failed only because of the change.
    w.press(Qt::Key_Space);
    EXPECT_EQ(w.sidebar().space_filter, (RoomKey{"!s:x", account}));
    // Nor when the keyboard left the rail in between, even to come back before the release;
    // a focus that stays on the rail keeps the press.
    w.press(Qt::Key_Home);
    QTest::keyPress(w.find("navigation-rail"), Qt::Key_Return);
    w.focus("room-search");
    w.focus("navigation-rail");
    QTest::keyRelease(w.find("navigation-rail"), Qt::Key_Return);
    // The keyboard is on all conversations, so a release that counted would have cleared the
    // filter.
    EXPECT_EQ(w.sidebar().space_filter, (RoomKey{"!s:x", account}))
        << "the press left with the keyboard";
    QTest::keyPress(w.find("navigation-rail"), Qt::Key_Return);
    // The rail already has the focus, so this moves nothing and the press is kept. The filter
    // going away proves that the release chose.
    w.focus("navigation-rail");
    QTest::keyRelease(w.find("navigation-rail"), Qt::Key_Return);
    EXPECT_FALSE(w.sidebar().space_filter);
    // Puts the filter back, since the next case again needs something that a wrong choice would
    // clear.
    w.press(Qt::Key_End);
    w.press(Qt::Key_Space);
    ASSERT_EQ(w.sidebar().space_filter, (RoomKey{"!s:x", account}));
    // A modifier on the release, or a held key, chooses nothing.
    w.press(Qt::Key_Home);
    QTest::keyPress(w.find("navigation-rail"), Qt::Key_Return);
    QTest::keyRelease(w.find("navigation-rail"), Qt::Key_Return, Qt::ShiftModifier);
    // The press had no modifier and the release has shift, so the two do not match and the filter
    // stays.
    EXPECT_TRUE(w.sidebar().space_filter);
    w.press(Qt::Key_Escape);
    EXPECT_EQ(w.focused(), "room-search");
}

// A window 600 wide shows either the rooms or the chat, so enter on a room has to bring up the
// chat and alt+left has to lead back. The second, wide window shows that the same key changes
// nothing when both are visible.
TEST(ShellKeys, NarrowLayoutKeys) {
    Window w(demo(), 600);
    w.focus("rooms");
    w.press(Qt::Key_Return);
    ASSERT_TRUE(w.window.navigation().chat_open);
    // Only the chat shows: tab goes from its timeline through its composer to its back button
    // and into the timeline again; backwards between the back button and the timeline.
    w.focus("timeline-text");
    for (const char* stop : {"composer-editor", "back-to-rooms", "timeline-text"}) {
        w.press(Qt::Key_Tab);
        EXPECT_EQ(w.focused(), stop);
    }
    // Backwards the composer is not a stop: the back button leads to the timeline and the timeline
    // to the back button.
    for (const char* stop : {"back-to-rooms", "timeline-text"}) {
        w.press(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(w.focused(), stop);
    }
    w.press(Qt::Key_Left, Qt::AltModifier);
    EXPECT_FALSE(w.window.navigation().chat_open);
    EXPECT_FALSE(w.find("rail")->isVisible());

    Window wide(demo());
    wide.focus("rooms");
    wide.press(Qt::Key_Left, Qt::AltModifier);
    EXPECT_TRUE(wide.window.navigation().wide);
    EXPECT_EQ(wide.focused(), "rooms");
}

// In a narrow window the spaces are behind a toggle instead of on the rail. The test opens that
// list, walks it with tab and chooses a space with the keyboard alone.
TEST(ShellKeys, TheNarrowSpaceListFromTheKeyboard) {
    Shell shell = with_invite();
    ASSERT_TRUE(select_room(shell.nav.sidebar, RoomKey{"!b:x", account}));
    Window w(std::move(shell), 600);
    w.focus("rooms");
    w.press(Qt::Key_Tab);
    ASSERT_EQ(w.focused(), "spaces-toggle");
    w.press(Qt::Key_Return);
    ASSERT_TRUE(w.window.navigation().spaces_open);
    w.press(Qt::Key_Tab); // all rooms
    w.press(Qt::Key_Tab); // Progetti
    // Reaching an entry only marks it as pending. The filter changes when the entry is chosen with
    // the next key.
    EXPECT_EQ(w.window.navigation().pending_space,
              std::optional<RoomKey>(RoomKey{"!s:x", account}));
    w.press(Qt::Key_Space);
    EXPECT_EQ(w.sidebar().space_filter, (RoomKey{"!s:x", account}));
    EXPECT_FALSE(w.window.navigation().spaces_open);
    EXPECT_FALSE(w.window.navigation().pending_space);
    // The list that held the focus is closed, so the keyboard goes back to the button that opened
    // it.
    EXPECT_EQ(w.focused(), "spaces-toggle");
}

// The rail is not shown in the narrow layout, so a focus left on it would take keys where nobody
// sees them. It has to move to a place that is still visible.
TEST(ShellKeys, FocusOnTheRailMovesToTheSearchWhenTheWindowNarrows) {
    Window w(demo());
    w.focus("navigation-rail");
    w.window.resize(600, 760);
    // The new size arrives through the event loop, not during the call, so the test waits for it,
    // up to five seconds, before it looks at the focus.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.window.width() == 600; }, 5000));
    w.settle();
    EXPECT_EQ(w.focused(), "room-search");
}

} // namespace
} // namespace pomeli

// Leaves the run to the widget support, since widgets need a Qt application around them before any
// test builds a window.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
