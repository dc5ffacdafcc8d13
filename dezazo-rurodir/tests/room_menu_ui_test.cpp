// The room menu in the window: opened by a right press on a room row, marking the room read or
// unread, leaving it after a second press, closed by any press outside it, and kept inside the
// window's edges.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/room_list/room_menu.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

// Both rooms belong to this one account, so in these tests they are told apart by room ID alone.
constexpr AccountId account = 6;
const RoomKey alfa{"!a:x", account};
const RoomKey beta{"!b:x", account};

// Builds the starting shell from which a window takes its state. Alfa has 4 unread messages and 1
// highlight, which gives marking read something to clear; Beta is there as the other room for the
// leave tests.
Shell two_rooms() {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    Shell shell = new_shell(launch, {});
    RoomSummary a = testrooms::joined_room(account, "!a:x", "Alfa", 3);
    a.unread_count = 4;
    a.highlight_count = 1;
    apply_room_updated(shell.nav.sidebar, a);
    apply_room_updated(shell.nav.sidebar, testrooms::joined_room(account, "!b:x", "Beta", 3));
    return shell;
}

// Holds a real shown window for one test. Input goes through widgets found by object name, and
// results are read from the widgets or from the shell inside the window.
struct Window {
    Window() : window(two_rooms()) {
        window.resize(1120, 760);
        window.show();
        // A fatal ASSERT returns from its function, which gtest does not allow in a constructor,
        // so a window that is never exposed fails the test here without stopping it.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        settle();
    }
    // Must follow each simulated input before anything is checked: it runs the queued Qt events,
    // then renders the window from the state they left.
    void settle() {
        QApplication::processEvents();
        window.render();
    }
    QWidget* find(const QString& id) { return window.findChild<QWidget*>(id); }
    // Row widgets are named by position in the sidebar's rooms, not by key, so the key is first
    // turned into an index. Returns null when the list has no such room.
    QWidget* row(const RoomKey& key) {
        const Sidebar& sidebar = window.navigation().sidebar;
        for (std::size_t i = 0; i < sidebar.rooms.size(); ++i)
            if (sidebar.rooms[i].has_key(key))
                return find(QStringLiteral("room-row:%1").arg(i));
        return nullptr;
    }
    // The press alone opens the menu; no release is sent. A failed ASSERT leaves this helper but
    // not the calling test, which goes on with its next line.
    void open_menu(const RoomKey& key) {
        QWidget* target = row(key);
        ASSERT_NE(target, nullptr);
        QTest::mousePress(target, Qt::RightButton, {}, QPoint(40, 20));
        settle();
        ASSERT_TRUE(menu_shown());
    }
    void click(const QString& id) {
        QWidget* target = find(id);
        ASSERT_NE(target, nullptr) << id.toStdString();
        QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
        settle();
    }
    // The menu widget has to exist even while closed, since the result of find is used without a
    // null check.
    bool menu_shown() { return find("room-menu")->isVisible(); }
    // Returns a reference into the window's own list, so call it again after each click. With no
    // null to return for a missing room it throws, which gtest reports as a failure.
    const RoomEntry& entry(const RoomKey& key) {
        for (const auto& e : window.navigation().sidebar.rooms)
            if (e.has_key(key))
                return e;
        throw std::logic_error("no such room");
    }
    MainWindow window;
};

// Item 0 marks the room read and item 1 marks it unread. Both queue the same MarkRead command and
// differ in clear_unread.
TEST(RoomMenuUi, MarkingReadQueuesTheCommandAndClearsTheCountsMarkingUnreadOnlyQueues) {
    Window w;
    w.open_menu(alfa);
    EXPECT_TRUE(w.find("room-menu-item:0")->isVisible());
    EXPECT_TRUE(w.find("room-menu-item:1")->isVisible());
    w.click("room-menu-item:1");
    EXPECT_FALSE(w.menu_shown());
    ASSERT_TRUE(w.window.pending_command());
    // get_if gives null when the pending command is of another kind, so this also proves which
    // command was queued.
    const auto* unread = std::get_if<engine::command::MarkRead>(&*w.window.pending_command());
    ASSERT_NE(unread, nullptr);
    EXPECT_EQ(unread->room, alfa);
    EXPECT_EQ(unread->clear_unread, 0);
    EXPECT_EQ(unread->third, 0);
    EXPECT_EQ(w.entry(alfa).summary.unread_count, 4u);

    // While that command waits, an item only closes the menu.
    w.open_menu(alfa);
    // The unread command from the first step still fills the slot. Had this press been carried
    // out, the count would have dropped from 4 to 0.
    w.click("room-menu-item:0");
    EXPECT_FALSE(w.menu_shown());
    EXPECT_EQ(w.entry(alfa).summary.unread_count, 4u);

    // Empties the slot by hand, since nothing in this test carries the command out.
    w.window.active_account().pending_command.reset();
    w.window.shell().settings.read_receipts = false;
    w.open_menu(alfa);
    w.click("room-menu-item:0");
    const auto* read = std::get_if<engine::command::MarkRead>(&*w.window.pending_command());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->clear_unread, 1);
    EXPECT_EQ(read->is_public, 0) << "the read-receipt setting decides";
    // The counts fall to 0 with the press itself, while the command is still pending.
    EXPECT_EQ(w.entry(alfa).summary.unread_count, 0u);
    EXPECT_EQ(w.entry(alfa).summary.highlight_count, 0u);
}

// The first press stores the room in armed_leave, keeps the menu open and queues nothing. The
// second press on that room queues LeaveRoom, closes the menu and clears armed_leave.
TEST(RoomMenuUi, LeavingTakesASecondPressOnTheSameRoom) {
    Window w;
    w.open_menu(alfa);
    w.click("room-menu-leave");
    EXPECT_TRUE(w.menu_shown());
    EXPECT_EQ(w.window.shell().armed_leave, alfa);
    EXPECT_FALSE(w.window.pending_command());

    // Another room's menu does not inherit the armed leave; a press outside disarms it.
    w.open_menu(beta);
    // An empty armed_leave also differs from beta, so this holds whether opening the second menu
    // clears the value or leaves alfa in it.
    EXPECT_NE(w.window.shell().armed_leave, beta);
    QTest::mousePress(w.find("chat-column"), Qt::LeftButton, {}, QPoint(300, 300));
    w.settle();
    EXPECT_FALSE(w.menu_shown());
    EXPECT_FALSE(w.window.shell().armed_leave);

    w.open_menu(beta);
    w.click("room-menu-leave");
    w.click("room-menu-leave");
    EXPECT_FALSE(w.menu_shown());
    EXPECT_FALSE(w.window.shell().armed_leave);
    ASSERT_TRUE(w.window.pending_command());
    const auto* leave = std::get_if<engine::command::LeaveRoom>(&*w.window.pending_command());
    ASSERT_NE(leave, nullptr);
    EXPECT_EQ(leave->room, beta);
}

// With the slot taken, the second press changes nothing: the menu stays open and alfa stays armed,
// just as after one press. Marking read or unread differs here, as it closes the menu even then.
TEST(RoomMenuUi, AnArmedLeaveWaitsWhileAnotherCommandIsPending) {
    Window w;
    w.window.active_account().pending_command = engine::command::LeaveRoom{beta};
    w.open_menu(alfa);
    w.click("room-menu-leave");
    w.click("room-menu-leave");
    EXPECT_TRUE(w.menu_shown());
    EXPECT_EQ(w.window.shell().armed_leave, alfa);
}

// The menu's top left corner is clamped on each axis. For the bottom right case the limits are 800
// - 180 - 8 = 612 and 600 - 110 - 8 = 482; past the top left, -5 and 2 both become 8.
TEST(RoomMenuGeometry, StaysEightPixelsInsideTheWindow) {
    const QSize menu(180, 110);
    const QSize window(800, 600);
    struct Case {
        std::string_view name;
        QPoint anchor;
        QPoint want;
    };
    const Case cases[] = {
        {"where it was opened", {100, 100}, {100, 100}},
        {"near the bottom right corner", {790, 590}, {612, 482}},
        {"past the top left", {-5, 2}, {8, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(room_menu_geometry(c.anchor, menu, window), QRect(c.want, menu));
    }
}

} // namespace
} // namespace pomeli

// Qt widgets need a QApplication before the first one is built, which gtest's stock main does not
// create, so the program starts through the widget runner.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
