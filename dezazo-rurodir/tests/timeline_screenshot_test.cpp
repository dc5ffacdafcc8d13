// Screenshots of the window with a demonstration room open, wide and narrow, written to
// $POMELI_SCREENSHOT_DIR for a person to look at.
#include "dezazo-rurodir/main_window.hpp"
#include "dezazo-rurodir/timeline_state.hpp"
#include "dezazo-rurodir/timeline_view.hpp"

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

void settle(MainWindow& window) {
    for (int k = 0; k < 3; ++k) {
        QApplication::processEvents();
        window.render();
        window.chat_column().timeline_view().viewport()->repaint();
    }
}

void shoot(MainWindow& window, int width, int height, const QString& name) {
    window.resize(width, height);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.width() == width; }, 5000));
    settle(window);
    const QPixmap picture = window.grab();
    ASSERT_EQ(picture.width(), width);
    QDir().mkpath(screenshot_dir());
    ASSERT_TRUE(picture.save(screenshot_dir() + "/" + name, "PNG"));
}

TEST(TimelineScreenshot, DemonstrationRoomOpenWideAndNarrow) {
    MainWindow window(new_demo_navigation());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.room_list().focus_rooms();
    window.navigation().chat_open = true;
    window.open_selected_room();
    settle(window);
    ASSERT_NE(window.timeline(), nullptr);
    shoot(window, 1120, 760, "timeline-1120x760.png");
    shoot(window, 600, 760, "timeline-600x760.png");
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setFont(pomeli::ui_font(pomeli::text_size_px));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
