// The settings page in the window on the offscreen platform: the keyboard alone moves between
// and flips its rows, the pointer reaches every control, every change is on disk at once and
// back after a restart, and a desktop settings command that hangs never stalls the window.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/app/settings_actions.hpp"
#include "dezazo-rurodir/src/settings/desktop_query.hpp"
#include "dezazo-rurodir/src/settings/settings_page.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "testing/temp_dir.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pomeli {
namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A `gsettings` of the test's own first on the search path, for as long as the fixture lives.
class FakeGsettings {
  public:
    explicit FakeGsettings(std::string_view script) {
        const auto program = bin_ / "gsettings";
        write_text(program, std::string("#!/bin/sh\n") + std::string(script));
        ::chmod(program.c_str(), 0700);
        const char* path = std::getenv("PATH");
        old_path_ = path ? path : "";
        ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
    }
    ~FakeGsettings() { ::setenv("PATH", old_path_.c_str(), 1); }
    const pomeli::testing::TempDir& dir() const { return bin_; }

  private:
    pomeli::testing::TempDir bin_;
    std::string old_path_;
};

// Answers for the two keys the window asks about.
constexpr std::string_view answering_desktop = R"(case "$3" in
accent-color) echo "'orange'" ;;
color-scheme) echo "'prefer-dark'" ;;
*) exit 1 ;;
esac
)";
constexpr std::string_view light_desktop = R"(echo "'default'"
)";

Shell shell_in(const std::filesystem::path& config) {
    ShellLaunch launch;
    launch.config_dir = config;
    launch.has_account = true;
    launch.account_id = 1;
    return new_shell(launch, {});
}

QWidget* find(MainWindow& window, const char* name) {
    auto* widget = window.findChild<QWidget*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

void show(MainWindow& window) {
    window.resize(1120, 760);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

// Keys go where the keyboard focus is, as a user's would.
void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr);
    QTest::keyClick(focused, key, modifiers);
    QApplication::processEvents();
}

void settle_queries(MainWindow& window) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.desktop_query_running(); }, 10000));
}

TEST(SettingsPage, TheKeyboardAloneMovesBetweenAndFlipsTheThreeRows) {
    FakeGsettings desktop(light_desktop);
    pomeli::testing::TempDir config;
    MainWindow window(shell_in(config.path()));
    show(window);
    window.set_settings_open(true);
    ASSERT_TRUE(window.settings_page()->isVisible());
    ASSERT_EQ(QApplication::focusWidget(), find(window, "settings-debug"));
    EXPECT_TRUE(window.settings_page()->page_focused());

    struct Move {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int row;
    };
    const Move moves[] = {
        {Qt::Key_Down, Qt::NoModifier, 1},       {Qt::Key_Tab, Qt::NoModifier, 2},
        {Qt::Key_Down, Qt::NoModifier, 0},       {Qt::Key_Up, Qt::NoModifier, 2},
        {Qt::Key_Backtab, Qt::ShiftModifier, 1}, {Qt::Key_Down, Qt::ShiftModifier, 0},
    };
    for (const auto& m : moves) {
        press(m.key, m.modifiers);
        EXPECT_EQ(window.shell().settings_cursor, m.row) << m.key;
        // Tab never takes the keyboard off the page.
        EXPECT_EQ(QApplication::focusWidget(), find(window, "settings-debug"));
    }

    // Enter on the first row flips debug once, not once for the key and once as a click.
    press(Qt::Key_Return);
    EXPECT_TRUE(window.shell().settings.debug);
    press(Qt::Key_Down);
    press(Qt::Key_Space);
    EXPECT_FALSE(window.shell().settings.read_receipts);
    EXPECT_TRUE(window.shell().settings.hide_deleted);
    // Modified Enter does nothing.
    press(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_FALSE(window.shell().settings.read_receipts);
    press(Qt::Key_Down);
    press(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_FALSE(window.shell().settings.hide_deleted);
    EXPECT_EQ(load_settings(config.path()), window.shell().settings);

    press(Qt::Key_Escape);
    EXPECT_FALSE(window.shell().settings_open);
    QApplication::processEvents();
    EXPECT_FALSE(window.settings_page()->isVisible());
    EXPECT_FALSE(window.settings_page()->page_focused());
    // Opening again starts on the first row.
    window.set_settings_open(true);
    EXPECT_EQ(window.shell().settings_cursor, 0);
}

TEST(SettingsPage, EveryControlHasItsIdentifierAndItsClickIsSavedAndBackAfterARestart) {
    FakeGsettings desktop(light_desktop);
    pomeli::testing::TempDir config;
    {
        MainWindow window(shell_in(config.path()));
        show(window);
        window.set_settings_open(true);
        QApplication::processEvents();
        for (const char* id :
             {"settings-debug", "settings-theme:0", "settings-theme:3", "settings-accent:0",
              "settings-accent:6", "settings-accent-system", "settings-icon:0", "settings-icon:2",
              "settings-auto-night:0", "settings-auto-night:2", "settings-font:0",
              "settings-font:2", "settings-read-receipts", "settings-hide-redacted"})
            find(window, id);

        const auto click = [&](const char* id) {
            QTest::mouseClick(find(window, id), Qt::LeftButton);
            QApplication::processEvents();
        };
        click("settings-theme:2");
        EXPECT_EQ(window.effective_theme(), Theme::dark);
        click("settings-accent:5");
        EXPECT_EQ(current_accent(), AccentColor::pink);
        EXPECT_EQ(window.palette().accent, accent_colour(AccentColor::pink, Theme::dark));
        click("settings-icon:1");
        click("settings-font:1");
        EXPECT_EQ(theme_cells().font.load(), 1);
        EXPECT_EQ(QApplication::font().family(), "DejaVu Serif");
        click("settings-auto-night:1");
        click("settings-debug"); // a pointer click flips debug
        click("settings-hide-redacted");
        click("settings-read-receipts");
        EXPECT_EQ(load_settings(config.path()), window.shell().settings);
    }
    MainWindow again(shell_in(config.path()));
    const Settings& s = again.shell().settings;
    EXPECT_EQ(s.theme, Theme::dark);
    EXPECT_EQ(s.accent, AccentColor::pink);
    EXPECT_EQ(s.icon, AppIcon::gnomo);
    EXPECT_EQ(s.font, FontChoice::serif);
    EXPECT_EQ(s.auto_night, AutoNight::schedule);
    EXPECT_TRUE(s.debug);
    EXPECT_FALSE(s.hide_deleted);
    EXPECT_FALSE(s.read_receipts);
    set_font(again.shell(), FontChoice::sans);
    QApplication::setFont(ui_font(text_size_px));
}

TEST(SettingsPage, TheDesktopsAccentAndDarkSchemeAreFollowedWhenTheSettingsSaySo) {
    FakeGsettings desktop(answering_desktop);
    pomeli::testing::TempDir config;
    write_text(config / "settings.json", R"({"theme":"system","accent":"system"})");
    MainWindow window(shell_in(config.path()));
    settle_queries(window);
    EXPECT_EQ(current_accent(), AccentColor::orange);
    EXPECT_EQ(window.effective_theme(), Theme::dark);
    EXPECT_TRUE(window.night_task_running());

    // A chosen theme and no automatic night leave the clock and the desktop nothing to change.
    choose_theme(window.shell(), Theme::light, 12);
    show(window);
    window.set_settings_open(true);
    QTest::mouseClick(find(window, "settings-theme:0"), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(window.night_task_running());
    QTest::mouseClick(find(window, "settings-auto-night:1"), Qt::LeftButton);
    EXPECT_TRUE(window.night_task_running());

    // Switching the desktop's accent off is blue; on again asks the desktop anew.
    QTest::mouseClick(find(window, "settings-accent-system"), Qt::LeftButton);
    EXPECT_EQ(current_accent(), AccentColor::blue);
    QTest::mouseClick(find(window, "settings-accent-system"), Qt::LeftButton);
    EXPECT_TRUE(window.desktop_query_running());
    settle_queries(window);
    EXPECT_EQ(current_accent(), AccentColor::orange);
    EXPECT_EQ(read_text(config / "settings.json").find(R"("accent":"system")") != std::string::npos,
              true);
}

TEST(SettingsPage, TheOpenRoomsTimelineFollowsItsOwnPreferencesOverTheSettings) {
    FakeGsettings desktop(light_desktop);
    ShellLaunch demo;
    MainWindow window(new_shell(demo, {}));
    ASSERT_TRUE(window.timeline());
    const RoomHistory& history = window.timeline()->history;
    EXPECT_FALSE(history.hide_status);
    EXPECT_TRUE(history.hide_deleted);

    toggle_room_hide_status(window.shell());
    toggle_room_hide_deleted(window.shell());
    window.render();
    EXPECT_TRUE(window.timeline()->history.hide_status);
    EXPECT_FALSE(window.timeline()->history.hide_deleted);
    // The room's own choice holds over the settings' switch, flipped from the page.
    window.set_settings_open(true);
    QTest::mouseClick(find(window, "settings-hide-redacted"), Qt::LeftButton);
    window.render();
    EXPECT_FALSE(window.shell().settings.hide_deleted);
    EXPECT_FALSE(window.timeline()->history.hide_deleted);
}

// A `gsettings` that never ends: the window answers the keyboard at once, blue stands in for
// the accent, and the child is killed at its time limit and reaped.
TEST(SettingsPage, AHangingDesktopCommandLeavesTheWindowResponsiveAndIsReaped) {
    FakeGsettings desktop(R"(echo $$ >> "$(dirname "$0")/pids"
exec sleep 30
)");
    pomeli::testing::TempDir config;
    write_text(config / "settings.json", R"({"accent":"system"})");
    QElapsedTimer elapsed;
    elapsed.start();
    MainWindow window(shell_in(config.path()));
    show(window);
    EXPECT_TRUE(window.desktop_query_running());
    EXPECT_EQ(current_accent(), AccentColor::blue);

    window.set_settings_open(true);
    press(Qt::Key_Down);
    press(Qt::Key_Space);
    EXPECT_FALSE(window.shell().settings.read_receipts);
    bool fired = false;
    QTimer::singleShot(20, [&] { fired = true; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired; }, 1000));
    // All of that happened while the command was still hanging.
    EXPECT_TRUE(window.desktop_query_running());
    EXPECT_LT(elapsed.elapsed(), desktop_query_limit.count());

    settle_queries(window);
    EXPECT_EQ(current_accent(), AccentColor::blue);
    std::istringstream pids(read_text(desktop.dir() / "pids"));
    int count = 0;
    for (pid_t pid; pids >> pid; ++count) {
        // A zombie would still answer: only a reaped child is gone.
        EXPECT_EQ(::kill(pid, 0), -1) << pid;
        EXPECT_EQ(errno, ESRCH) << pid;
    }
    EXPECT_GE(count, 1);
}

TEST(SettingsPage, AMissingOrFailingDesktopCommandGivesBlue) {
    for (const std::string_view script :
         {std::string_view("exit 1\n"), std::string_view("echo \"'purple'\"; kill -9 $$\n"),
          std::string_view("echo \"'magenta'\"\n")}) {
        SCOPED_TRACE(script);
        FakeGsettings desktop(script);
        pomeli::testing::TempDir config;
        write_text(config / "settings.json", R"({"accent":"system","theme":"day"})");
        theme_cells().accent.store(4);
        MainWindow window(shell_in(config.path()));
        settle_queries(window);
        EXPECT_EQ(current_accent(), AccentColor::blue);
        EXPECT_FALSE(window.night_task_running());
    }
    // No such program anywhere on the search path.
    const char* path = std::getenv("PATH");
    const std::string old_path = path ? path : "";
    pomeli::testing::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    pomeli::testing::TempDir config;
    write_text(config / "settings.json", R"({"accent":"system"})");
    {
        MainWindow window(shell_in(config.path()));
        settle_queries(window);
        EXPECT_EQ(current_accent(), AccentColor::blue);
    }
    ::setenv("PATH", old_path.c_str(), 1);
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
