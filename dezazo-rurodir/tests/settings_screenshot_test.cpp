// Screenshots of the settings page over the window, in the light and the night theme, written
// to $POMELI_SCREENSHOT_DIR for a person to look at.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/app/settings_actions.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

void shoot(MainWindow& window, const QString& name) {
    testshots::shoot(window, 1120, 760, name, [&] {
        QApplication::processEvents();
        window.render();
        QApplication::processEvents();
    });
}

TEST(SettingsScreenshot, LightAndNight) {
    ShellLaunch launch;
    Shell shell = new_shell(launch, {});
    // A chosen theme and accent: the picture does not depend on the desktop it was taken on.
    shell.settings.theme = Theme::light;
    shell.effective_theme = Theme::light;
    shell.settings.auto_night = AutoNight::schedule;
    MainWindow window(std::move(shell));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    window.set_settings_open(true);
    // The drawer slides in before it is pictured.
    QWidget* panel = window.findChild<QWidget*>("menu-scrim")->findChild<QWidget*>("drawer-panel");
    ASSERT_NE(panel, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->x() == 0; }, 2000));
    move_settings_cursor(window.shell(), true);
    shoot(window, "settings-light-1120x760.png");

    choose_theme(window.shell(), Theme::night, 12);
    choose_accent(window.shell(), AccentColor::orange);
    set_font(window.shell(), FontChoice::serif);
    window.shell().settings.debug = true;
    shoot(window, "settings-night-1120x760.png");
    set_font(window.shell(), FontChoice::sans);
    choose_accent(window.shell(), AccentColor::blue);
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
