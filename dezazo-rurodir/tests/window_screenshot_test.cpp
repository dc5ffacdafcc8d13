// Screenshots of the window in the offline demonstration, wide and narrow, written to
// $POMELI_SCREENSHOT_DIR for a person to look at.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

// The callback given to testshots::shoot delivers queued events before render(), so render() works
// from the state they leave, and then delivers whatever render() queued itself. A test that
// changes the window directly therefore needs no render() of its own before calling this.
void shoot(MainWindow& window, int width, int height, const QString& name) {
    testshots::shoot(window, width, height, name, [&] {
        QApplication::processEvents();
        window.render();
        QApplication::processEvents();
    });
}

// One window serves both sizes, so the second picture also shows the layout after shrinking from
// 1120 to 600 px.
TEST(WindowScreenshot, DemonstrationWideAndNarrow) {
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    shoot(window, 1120, 760, "window-1120x760.png");
    shoot(window, 600, 760, "window-600x760.png");
}

TEST(WindowScreenshot, SignedInRoomsWithInvitesGroupsAndSpacesNarrow) {
    auto state = new_account_navigation(1);
    auto add = [&](std::string id, std::string name, auto&& change) {
        RoomSummary s;
        s.room_id = std::move(id);
        s.account_id = 1;
        s.name = std::move(name);
        s.joined_members = 4;
        change(s);
        apply_room_updated(state.sidebar, std::move(s));
    };
    // The space names its children before either room has been added, so the sidebar here receives
    // a space whose rooms are still unknown to it.
    add("!space:x", "Progetti", [](RoomSummary& s) {
        s.is_space = true;
        s.space_children = {"!a:x", "!b:x"};
    });
    add("!inv:x", "Invito da Anna", [](RoomSummary& s) { s.is_invite = true; });
    add("!a:x", "Lavoro", [](RoomSummary& s) {
        s.tags = {"u.lavoro"};
        s.unread_count = 12;
        // The run of spaces and the line break are deliberate input: they show how a preview with
        // irregular whitespace is drawn.
        s.preview = "Anna: la riunione   è spostata\nalle 15";
    });
    add("!b:x", "Preferita", [](RoomSummary& s) {
        s.tags = {"m.favourite"};
        s.marked_unread = true;
        s.preview = "Ciao!";
    });
    add("!c:x", "Vuota", [](RoomSummary& s) { s.joined_members = 1; });
    Shell shell;
    // All rooms must be added by now: `add` holds `state` by reference, and this moves it away.
    shell.nav = std::move(state);
    MainWindow window(std::move(shell));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    shoot(window, 1120, 760, "signed-in-1120x760.png");
    window.navigation().spaces_open = true;
    shoot(window, 600, 760, "signed-in-600x760.png");
    window.set_theme(Theme::night);
    shoot(window, 1120, 760, "signed-in-night-1120x760.png");
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
