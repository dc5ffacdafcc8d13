// Where the window first opens: its size and place on screens of every size, and the real
// window on an offscreen desktop of two monitors whose primary one is narrow and sits to the
// right of the other.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "testing/temp_dir.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace pomeli {
namespace {

TEST(WindowPlacement, CentredInTheFreeAreaAtItsSizeWhereItFits) {
    struct Case {
        std::string_view name;
        QRect available;
        QRect want;
    };
    const Case cases[] = {
        {"full HD", {0, 0, 1920, 1080}, {400, 160, 1120, 760}},
        {"exactly its size", {0, 0, 1120, 760}, {0, 0, 1120, 760}},
        {"an odd pixel to spare stays at the left", {0, 0, 1121, 761}, {0, 0, 1120, 760}},
        {"a panel above the free area", {0, 32, 1920, 1048}, {400, 176, 1120, 760}},
        {"second monitor to the right", {1920, 0, 1280, 1024}, {2000, 132, 1120, 760}},
        {"monitor left of and above the primary",
         {-1280, -300, 1280, 1024},
         {-1200, -168, 1120, 760}},
        // 600 px wide: centring the full width put the window at x = -260.
        {"narrower than the window", {0, 0, 600, 1000}, {0, 120, 600, 760}},
        {"narrow monitor to the right", {1920, 0, 600, 1000}, {1920, 120, 600, 760}},
        {"lower than the window", {0, 27, 1366, 641}, {123, 27, 1120, 641}},
        {"smaller than the window both ways", {100, 50, 800, 600}, {100, 50, 800, 600}},
        {"smaller than the minimum size", {100, 50, 320, 400}, {100, 50, 360, 480}},
        {"narrower than the minimum only", {10, 0, 300, 1000}, {10, 120, 360, 760}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(initial_window_geometry(c.available), c.want);
    }
}

TEST(WindowPlacement, TheWindowOpensInsideTheNarrowPrimaryMonitor) {
    const QScreen* primary = QGuiApplication::primaryScreen();
    ASSERT_NE(primary, nullptr);
    ASSERT_EQ(primary->availableGeometry(), QRect(1920, 0, 600, 1000)) << "the desktop below";

    auto window = open_main_window(ShellLaunch{});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(window->geometry(), QRect(1920, 120, 600, 760));
    EXPECT_TRUE(primary->availableGeometry().contains(window->geometry()));
    EXPECT_EQ(window->minimumSize(), QSize(360, 480));
    // 600 px is the narrow layout: the room list alone.
    EXPECT_FALSE(window->navigation().wide);
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    // The offscreen platform's desktop: a narrow primary monitor to the right of a wide one.
    const pomeli::testing::TempDir dir;
    const auto config = dir / "screens.json";
    std::ofstream(config) << R"({"screens": [
        {"name": "narrow", "x": 1920, "y": 0, "width": 600, "height": 1000,
         "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
        {"name": "wide", "x": 0, "y": 0, "width": 1920, "height": 1080,
         "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    const std::string platform = "offscreen:configfile=" + config.string();
    setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
