// The room of a clicked notification over the real window, the real notification worker and a
// stand-in for the desktop's command that answers every notification with a click on "Apri":
// the window comes forward, and the room opens in the active account when its list shows it, or
// in a background account, which the window then switches to.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/tests/support/notify_stand_in.hpp"
#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

constexpr AccountId anna = 1;
constexpr AccountId bob = 2;
const RoomKey orto{"!o:x", anna};
const RoomKey serra{"!s:x", anna};
const RoomKey cantina{"!c:x", bob};
constexpr int wait_ms = 20'000;

struct Window {
    explicit Window(testnotify::StandInNotifier& notifier, int width = 1120) {
        ShellLaunch launch;
        launch.has_account = true;
        launch.account_id = anna;
        launch.notifier = notifier.handle();
        AccountState& other = launch.background[bob] =
            new_account_state(bob, {}, engine::new_worker_link());
        apply_room_updated(other.sidebar, testrooms::joined_room(bob, cantina.room_id, "Cantina"));
        Shell shell = new_shell(launch, {});
        apply_room_updated(shell.nav.sidebar, testrooms::joined_room(anna, orto.room_id, "Orto"));
        apply_room_updated(shell.nav.sidebar, testrooms::joined_room(anna, serra.room_id, "Serra"));
        EXPECT_TRUE(select_room(shell.nav.sidebar, orto));
        open_selected_room(shell.nav);
        window = std::make_unique<MainWindow>(std::move(shell));
        window->resize(width, 760);
        window->show();
        // Another window of the desktop holds the keyboard when the click comes.
        other_window.resize(200, 200);
        other_window.show();
        other_window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&other_window));
        EXPECT_TRUE(window->notification_task_running());
    }
    // A click on a notification of `room`, the account tag naming `account` when given.
    void click(RoomKey room, std::optional<AccountId> account) {
        notifications::NotificationRequest request{std::nullopt, std::move(room), std::nullopt};
        if (account)
            request.account = notifications::AccountTag{*account, "x"};
        ASSERT_TRUE(testnotify::wait_until(
            [&] { return notifier_send(window->shell().notifier.value(), request); }));
    }
    bool came_forward() {
        return QTest::qWaitFor([&] { return window->isActiveWindow(); }, wait_ms);
    }
    NavigationState& nav() { return window->navigation(); }

    QWidget other_window;
    std::unique_ptr<MainWindow> window;
};

TEST(NotifiedRoomWindow, ARoomTheListShowsOpensInTheActiveAccount) {
    testnotify::StandInNotifier notifier;
    ASSERT_TRUE(notifier.running());
    // Narrow, on the room list: the list selects and opens the room without leaving the list.
    Window w(notifier, 600);
    ASSERT_FALSE(w.nav().chat_open);
    w.click(serra, std::nullopt);
    ASSERT_TRUE(w.came_forward());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.nav().open_room == serra; }, wait_ms));
    EXPECT_EQ(selected_room(w.nav().sidebar)->key(), serra);
    EXPECT_FALSE(w.nav().chat_open);
    EXPECT_EQ(w.window->active_account().account_id, anna);
}

TEST(NotifiedRoomWindow, ARoomTheListDoesNotShowOnlyBringsTheWindowForward) {
    testnotify::StandInNotifier notifier;
    Window w(notifier);
    refresh_visible_rooms(w.nav().sidebar, "Orto");
    const auto revision = w.nav().sidebar.navigation_revision;
    w.click(serra, anna);
    ASSERT_TRUE(w.came_forward());
    ASSERT_TRUE(notifier.wait_for_calls(1));
    // A few more steps of the 200 ms task: nothing further comes of the click.
    QTest::qWait(500);
    EXPECT_EQ(w.nav().open_room, orto);
    EXPECT_EQ(selected_room(w.nav().sidebar)->key(), orto);
    EXPECT_EQ(w.nav().sidebar.navigation_revision, revision);
    EXPECT_EQ(w.window->active_account().account_id, anna);
}

TEST(NotifiedRoomWindow, ABackgroundAccountsRoomSwitchesTheWindowToIt) {
    testnotify::StandInNotifier notifier;
    Window w(notifier);
    w.click(cantina, bob);
    ASSERT_TRUE(w.came_forward());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return w.window->active_account().account_id == bob; }, wait_ms));
    EXPECT_EQ(w.nav().open_room, cantina);
    EXPECT_EQ(w.nav().sidebar.account_id, bob);
    EXPECT_TRUE(w.window->background().contains(anna)) << "Anna's account goes on behind";
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
