// Screenshots of the window in the offline demonstration, wide and narrow, written to
// $POMELI_SCREENSHOT_DIR for a person to look at.
#include "dezazo-rurodir/main_window.hpp"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace pomeli {
namespace {

QString screenshot_dir() {
    const char* dir = std::getenv("POMELI_SCREENSHOT_DIR");
    return dir ? QString::fromLocal8Bit(dir) : QDir::currentPath() + "/screenshots";
}

void shoot(MainWindow& window, int width, int height, const QString& name) {
    window.resize(width, height);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.width() == width; }, 5000));
    QApplication::processEvents();
    window.render();
    QApplication::processEvents();
    const QPixmap picture = window.grab();
    ASSERT_EQ(picture.width(), width);
    QDir().mkpath(screenshot_dir());
    ASSERT_TRUE(picture.save(screenshot_dir() + "/" + name, "PNG"));
}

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
    add("!space:x", "Progetti", [](RoomSummary& s) {
        s.is_space = true;
        s.space_children = {"!a:x", "!b:x"};
    });
    add("!inv:x", "Invito da Anna", [](RoomSummary& s) { s.is_invite = true; });
    add("!a:x", "Lavoro", [](RoomSummary& s) {
        s.tags = {"u.lavoro"};
        s.unread_count = 12;
        s.preview = "Anna: la riunione   è spostata\nalle 15";
    });
    add("!b:x", "Preferita", [](RoomSummary& s) {
        s.tags = {"m.favourite"};
        s.marked_unread = true;
        s.preview = "Ciao!";
    });
    add("!c:x", "Vuota", [](RoomSummary& s) { s.joined_members = 1; });
    Shell shell;
    shell.nav = std::move(state);
    MainWindow window(std::move(shell));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    shoot(window, 1120, 760, "signed-in-1120x760.png");
    window.navigation().spaces_open = true;
    shoot(window, 600, 760, "signed-in-600x760.png");
    window.set_theme(theme_night);
    shoot(window, 1120, 760, "signed-in-night-1120x760.png");
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setFont(pomeli::ui_font(pomeli::text_size_px));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
