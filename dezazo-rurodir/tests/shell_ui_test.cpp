// The shell's window composed from its state: the title, the columns of the two layouts, the
// pump that runs only with a session, and the focus left behind on hidden or dead-end
// controls moved where the keyboard can go on.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/room_details_actions.hpp"
#include "dezazo-rurodir/src/panels/room_details.hpp"
#include "dezazo-rurodir/src/panels/room_details_view.hpp"
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"
#include "dezazo-rurodir/src/timeline/demo_history.hpp"
#include "dezazo-rurodir/src/timeline/demo_retention.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace pomeli {
namespace {

// Room summaries, room keys and session events in these tests carry this same account, because a
// room is looked up by its id together with its account.
constexpr AccountId account = 4;

// The search goes down through all descendants by object name and gives null when none matches.
// The root itself is not among the candidates, so the main window cannot be found through its own
// name.
QWidget* find(QWidget& root, const QString& id) {
    return root.findChild<QWidget*>(id);
}

// A resize can reach the window later than the call that asks for it, so the width is awaited
// before the layout is judged. The explicit render then composes the columns from the final width.
// It can be called again on a window already shown, as the tests that cross a width limit do.
void show(MainWindow& window, int width) {
    window.resize(width, 760);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.width() == width; }, 5000));
    QApplication::processEvents();
    window.render();
}

// The launch has an account but no event channel, so the shell holds real rooms that change by
// direct calls instead of through a session. The room is filled in by hand, as the engine would
// report it.
Shell signed_in(bool with_space) {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    Shell shell = new_shell(launch, {});
    RoomSummary room;
    room.room_id = "!a:x";
    room.account_id = account;
    room.name = "Alfa";
    room.joined_members = 2;
    apply_room_updated(shell.nav.sidebar, room);
    if (with_space) {
        // The space starts as a copy of the room, so its id must be replaced before it is applied:
        // with "!a:x" left in place it would update the room instead of adding a second entry.
        RoomSummary space = room;
        space.room_id = "!s:x";
        space.name = "Progetti";
        space.is_space = true;
        space.space_children = {"!a:x"};
        apply_room_updated(shell.nav.sidebar, space);
    }
    return shell;
}

// isAncestorOf does not count a widget as its own ancestor, hence the separate comparison. With no
// focused widget the answer is false.
bool focus_inside(const QWidget* widget) {
    const QWidget* focused = QApplication::focusWidget();
    return focused && (focused == widget || widget->isAncestorOf(focused));
}

TEST(ShellWindow, TheDemonstrationRunsWithoutAPumpAndTheTitleIsTheProgramsName) {
    // A default launch carries no account, and that is what selects the offline demonstration.
    MainWindow window{ShellLaunch{}};
    show(window, 1120);
    EXPECT_FALSE(window.pump_running());
    EXPECT_EQ(window.windowTitle(), "Pomeli");
    EXPECT_EQ(window.status_label(), "demo offline");
    ASSERT_TRUE(window.timeline());
    EXPECT_EQ(window.shell().timeline_room, window.navigation().open_room);
}

TEST(ShellWindow, OpensAsWideAsThePrimaryScreenAllowsWithItsMinimumSize) {
    auto window = open_main_window(ShellLaunch{});
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The offscreen screen is 800 px square: narrower than the window's 1120 px, wide enough
    // for two columns.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // This guards the next check: on a screen of 1120 px or more the preferred width would fit,
    // and the size would no longer show that the screen limits it.
    ASSERT_LT(screen.width(), 1120);
    EXPECT_EQ(window->size(), QSize(screen.width(), 760));
    EXPECT_EQ(window->minimumSize(), QSize(360, 480));
    EXPECT_TRUE(window->navigation().wide);
}

TEST(ShellWindow, ALaunchWithSessionEventsStartsThePump) {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    // The receiving end moves into the launch and from there into the window, while the test keeps
    // the sending end and plays the engine's part.
    auto [events_tx, events_rx] = engine::make_channel<engine::SessionEvent>(8);
    launch.link.events.emplace(std::move(events_rx));
    MainWindow window{std::move(launch)};
    show(window, 1120);
    EXPECT_TRUE(window.pump_running());
    ASSERT_TRUE(events_tx.try_send(engine::session_event::SyncState{engine::SyncState::connected}));
    // Waiting runs the event loop, which gives the pump its chance to take the event from the
    // channel and update the label.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.status_label() == "connesso"; }, 5000));
}

TEST(ShellWindow, ColumnsSideBySideFrom800PxAndOneAtATimeBelow) {
    MainWindow window{ShellLaunch{}};
    show(window, 800);
    QWidget* rooms = find(window, "room-list");
    ASSERT_NE(rooms, nullptr);
    EXPECT_TRUE(window.navigation().wide);
    EXPECT_TRUE(rooms->isVisible());
    EXPECT_TRUE(window.chat_column().isVisible());
    // A position above zero means that something stands to the left of the chat, so the two
    // columns really share the window.
    EXPECT_GT(window.chat_column().x(), 0);

    show(window, 799);
    EXPECT_FALSE(window.navigation().wide);
    EXPECT_TRUE(rooms->isVisible());
    EXPECT_FALSE(window.chat_column().isVisible());
    // Changing the navigation state moves no widget by itself; the render that follows swaps the
    // columns.
    window.navigation().chat_open = true;
    window.render();
    EXPECT_FALSE(rooms->isVisible());
    EXPECT_TRUE(window.chat_column().isVisible());
    EXPECT_EQ(window.chat_column().width(), 799);
}

// The details panel sits beside the chat while both fit; in a window too narrow for that the
// narrow layout's arrangement takes over while it is open, instead of a chat squeezed to a strip.
TEST(ShellWindow, TheDetailsPanelNeverSqueezesTheChatToAStrip) {
    Shell shell = signed_in(false);
    ASSERT_TRUE(select_room(shell.nav.sidebar, RoomKey{"!a:x", account}));
    open_selected_room(shell.nav);
    sync_timeline(shell);
    set_details_open(shell, true);
    // The shell is moved into the window, so from here on the state has to be reached through
    // window.shell().
    MainWindow window(std::move(shell));
    show(window, 1120);
    const QWidget& details = window.room_details();
    ASSERT_TRUE(details.isVisible());
    const QWidget& chat = window.chat_column();
    // QRect::right() is the last pixel inside the rectangle, x + width - 1, so one more is where a
    // neighbour without a gap begins.
    EXPECT_EQ(chat.geometry().right() + 1, details.x()) << "side by side at 1120 px";

    show(window, 800);
    // The wide flag depends on the window's width and stays set at 800 px; the open details panel
    // alone makes the list and the rail give way.
    ASSERT_TRUE(window.navigation().wide);
    ASSERT_TRUE(details.isVisible());
    EXPECT_EQ(details.geometry().right() + 1, 800);
    // The chat gets what the panel leaves: with a panel of 300 px it would run from 0 to 500.
    EXPECT_EQ(chat.geometry(), QRect(0, 0, 800 - details.width(), 760))
        << "the chat beside the details, without the list, as one column at a time";
    EXPECT_FALSE(find(window, "room-list")->isVisible());
    EXPECT_FALSE(window.rail().isVisible());
    set_details_open(window.shell(), false);
    window.render();
    EXPECT_TRUE(find(window, "room-list")->isVisible()) << "back beside the list once closed";
    EXPECT_GT(window.chat_column().x(), 0);
}

TEST(ShellWindow, NarrowChatTakesTheFocusLeftOnTheHiddenRoomList) {
    MainWindow window{ShellLaunch{}};
    show(window, 600);
    // Two controls inside the list and the window itself are tried as the place where the focus
    // was left.
    for (const char* id : {"room-search", "unread-filter", "main-window"}) {
        SCOPED_TRACE(id);
        // Each pass goes back to the list first, since a control has to be visible to take the
        // focus at once.
        window.navigation().chat_open = false;
        window.render();
        QWidget* control = QString(id) == "main-window" ? &window : find(window, id);
        ASSERT_NE(control, nullptr);
        control->setFocus(Qt::OtherFocusReason);
        window.navigation().chat_open = true;
        window.render();
        EXPECT_TRUE(focus_inside(&window.chat_column()));
    }
}

TEST(ShellWindow, TheSpacesToggleKeepsTheFocusOnlyWhileItLeadsSomewhere) {
    MainWindow window(signed_in(true));
    show(window, 600);
    QWidget* toggle = find(window, "spaces-toggle");
    ASSERT_NE(toggle, nullptr);
    ASSERT_TRUE(toggle->isVisible());
    toggle->setFocus(Qt::OtherFocusReason);
    // A render with the space still present must leave the focus alone; otherwise any update would
    // pull the keyboard away from the toggle.
    window.render();
    EXPECT_EQ(QApplication::focusWidget(), toggle);

    // The last space goes: the focus moves on to the filters rather than into nothing.
    apply_room_update(window.navigation().sidebar,
                      engine::session_event::RoomRemoved{"!s:x", account});
    window.render();
    EXPECT_FALSE(toggle->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), find(window, "unread-filter"));
}

TEST(ShellWindow, WideningWithTheSpacesToggleFocusedMovesToTheFilters) {
    MainWindow window(signed_in(true));
    show(window, 600);
    QWidget* toggle = find(window, "spaces-toggle");
    ASSERT_NE(toggle, nullptr);
    toggle->setFocus(Qt::OtherFocusReason);
    // The resize leaves the focus on the toggle, and the render that sees the wide layout has to
    // move it.
    window.resize(1120, 760);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.width() == 1120; }, 5000));
    window.render();
    EXPECT_EQ(QApplication::focusWidget(), find(window, "unread-filter"));
}

TEST(ShellWindow, TheDemonstrationKeepsAFewRoomsWholeAndReopensTheOthersAsTheyWereLeft) {
    MainWindow window{ShellLaunch{}};
    show(window, 1120);
    TimelineView& view = window.chat_column().timeline_view();
    // Pending events are handled first, then the viewport is repainted at once, so painted_rows()
    // speaks of the current state and not of an earlier frame.
    const auto paint = [&] {
        QApplication::processEvents();
        view.viewport()->repaint();
    };
    paint();
    const RoomKey first_room = window.navigation().open_room;
    ASSERT_TRUE(window.timeline());
    view.setFocus();
    QTest::keyClick(&view, Qt::Key_PageUp, Qt::ControlModifier);
    QTest::keyClick(&view, Qt::Key_PageDown, Qt::ControlModifier);
    timeline_append_local(*window.timeline(), "ciao");
    // The row just appended is marked as failed, which gives the room a local state that the
    // fixture could not supply again.
    ASSERT_TRUE(demo_mark_failed(window.timeline()->history.rows,
                                 window.timeline()->history.rows.back().identity));
    paint();
    view.scroll_by(-900.0f);
    paint();
    // These are copies, because the timeline they come from may be gone once other rooms have been
    // opened.
    const std::vector<TimelineRow> rows = window.timeline()->history.rows;
    const ListTop top = window.timeline()->list.logical_scroll_top();
    const std::vector<std::size_t> painted = view.painted_rows();
    ASSERT_LT(top.index, rows.size());
    // The setup is confirmed here: beyond the fixture's own events there are one page of rows and
    // two more, all of which must survive the trip.
    ASSERT_EQ(rows.size(), demo_event_count() + demo_page_rows + 2);

    // Down through more rooms than are kept whole, then back up to the first.
    window.room_list().focus_rooms();
    QWidget* rooms = find(window, "rooms");
    ASSERT_TRUE(rooms && rooms->hasFocus());
    // One step more than the limit: if three rooms were kept whole, four others would be opened,
    // and the first could not stay whole beside them.
    const int steps = static_cast<int>(demo_whole_rooms) + 1;
    for (int k = 0; k < steps; ++k) {
        QTest::keyClick(rooms, Qt::Key_Down);
        paint();
        EXPECT_LE(window.shell().demo_rooms.whole.size(), demo_whole_rooms);
    }
    ASSERT_NE(window.navigation().open_room, first_room);
    // The first room is now held as a memo, so the way back tests a rebuild and not a timeline
    // that was simply kept.
    EXPECT_TRUE(window.shell().demo_rooms.memos.contains(first_room));
    for (int k = 0; k < steps; ++k) {
        QTest::keyClick(rooms, Qt::Key_Up);
        paint();
    }
    ASSERT_EQ(window.navigation().open_room, first_room);
    ASSERT_TRUE(window.timeline());
    // Rows, scroll position and painted rows are compared separately, since equal rows could still
    // come back scrolled elsewhere.
    EXPECT_EQ(window.timeline()->history.rows, rows);
    EXPECT_EQ(window.timeline()->list.logical_scroll_top(), top);
    EXPECT_EQ(view.painted_rows(), painted);
}

} // namespace
} // namespace pomeli

// Qt needs a QApplication before any widget is built and no test here creates one, so the program
// starts through the shared widget runner instead of the stock test main.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
