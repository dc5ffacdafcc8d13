// Screenshots of the notifications panel, written to $POMELI_SCREENSHOT_DIR for a person to look
// at: in the light theme with a muted room selected and the service note shown, and at night
// with both switches on and the note gone.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

constexpr AccountId account = 3;

// The height is always 760; only the width varies between the pictures.
void shoot(MainWindow& window, int width, const QString& name) {
    testshots::shoot(window, width, 760, name, [&] {
        // Events pending from showing or resizing are handled first, then the state is drawn, and
        // the second pass lets the layout and paint events caused by that drawing finish.
        QApplication::processEvents();
        window.render();
        QApplication::processEvents();
    });
}

Shell signed_in(Theme theme) {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    Shell shell = new_shell(launch, {});
    // The chosen theme and the one in effect are set together so that they agree from the start.
    shell.settings.theme = theme;
    shell.effective_theme = theme;
    RoomSummary room = testrooms::joined_room(account, "!q:x", "Quiete");
    room.muted = true;
    apply_room_updated(shell.nav.sidebar, room);
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(select_room(shell.nav.sidebar, RoomKey{"!q:x", account}));
    shell.active.identity = SessionIdentity{"@anna:example.org", "Anna"};
    return shell;
}

TEST(NotificationsPanelScreenshot, LightWithTheNoteAndNightWithBothSwitchesOn) {
    {
        // notification_service_down is left as the window sets it, and the note is expected to
        // show in that state.
        MainWindow window(signed_in(Theme::light));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.set_notifications_panel_open(true);
        shoot(window, 1120, "notifications-light-1120x760.png");
        EXPECT_TRUE(window.findChild<QWidget*>("notifications-service-note")->isVisible());
    }
    {
        Shell shell = signed_in(Theme::night);
        // Set before the shell is moved into the window; after that the state is reached only
        // through window.shell().
        shell.active.notify_on = 1;
        shell.active.notify_flag = 1;
        MainWindow window(std::move(shell));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.set_theme(Theme::night);
        window.set_notifications_panel_open(true);
        // Changing the flag draws nothing by itself. The render inside shoot carries it to the
        // note, so the check for the hidden note has to come after the picture.
        window.shell().notification_service_down = false;
        shoot(window, 600, "notifications-night-600x760.png");
        EXPECT_FALSE(window.findChild<QWidget*>("notifications-service-note")->isVisible());
    }
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
