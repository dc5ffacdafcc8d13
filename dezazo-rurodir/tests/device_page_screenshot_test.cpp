// Screenshots of the device page, written to $POMELI_SCREENSHOT_DIR for a person to look at: the
// list of devices, a verification showing the numbers to compare, and the removal dialog with a
// failed attempt.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/src/signin/device_dialogs_view.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

namespace drep = engine::device_reply;

constexpr AccountId account = 3;
// Midday of 5 January 2026, in milliseconds.
constexpr std::uint64_t last_seen = 1'767'614'400'000;

// Takes one picture of the window at 1120 by 760, the size the file names repeat. The callback
// lets waiting events through, renders the window from its model, then lets through what the
// rendering caused, so the picture does not catch a half-finished layout.
void shoot(MainWindow& window, const QString& name) {
    testshots::shoot(window, 1120, 760, name, [&] {
        QApplication::processEvents();
        window.render();
        QApplication::processEvents();
    });
}

TEST(DevicePageScreenshot, ListVerificationAndRemoval) {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    Shell shell = new_shell(launch, {});
    // The chosen theme and the one in effect are separate fields. Both are set, so the pictures
    // come out light whatever the desktop prefers.
    shell.settings.theme = Theme::light;
    shell.effective_theme = Theme::light;
    // Refers into the local shell and is good only until that is moved into the window. After that
    // the model has to be reached through window.shell().
    DevicesModel& model = shell.active.devices;
    apply_device_reply(
        model, drep::Profile{"@anna:example.org", "Anna", "ABCDEFGHIJ", std::nullopt, account});
    apply_device_reply(model, drep::ThisDevice{engine::make_device_row(
                                                   last_seen, "@anna:example.org", "ABCDEFGHIJ",
                                                   "Portatile", "192.0.2.10", true),
                                               account});
    // Two rows that look as different as possible: one unverified with all its details, one
    // verified with no name, time or address, so the picture also shows what stands in for missing
    // values.
    apply_device_reply(
        model,
        drep::DeviceList{{engine::make_device_row(last_seen, "@anna:example.org", "TABLET01",
                                                  "Tablet di casa", "192.0.2.44", false),
                          engine::make_device_row(std::nullopt, "@anna:example.org", "PHONE0001",
                                                  std::nullopt, std::nullopt, true)},
                         account});
    MainWindow window(std::move(shell));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.set_device_page_open(true);
    // Without a worker the listing it asked for stays unanswered; the picture shows the model.
    window.shell().active.devices.pending.drop();
    shoot(window, "devices-list-1120x760.png");

    // The model the window draws from, fetched anew because the shell has moved.
    DevicesModel& live = window.shell().active.devices;
    apply_device_reply(
        live, drep::VerificationUpdate{engine::make_verification_snapshot(
                  "@anna:example.org", "TABLET01", "flow",
                  engine::VerificationState::compare_numbers, {1427, 5830, 2291}, account, false)});
    // The picture is taken before the check, as shoot() is what renders the new state.
    shoot(window, "devices-verification-1120x760.png");
    EXPECT_TRUE(window.findChild<QWidget*>("verification-comparison")->isVisible());

    ASSERT_TRUE(begin_device_removal(live, 0));
    // The dialog's password field exists only once the open removal has been rendered, so this
    // must come before asking for it.
    window.render();
    LoginField* field = window.device_page().removal_field();
    ASSERT_NE(field, nullptr);
    QTest::keyClicks(field, "una password");
    // The failure is applied straight to the model, without a submit before it. It names TABLET01,
    // the device in row 0 whose removal was opened above.
    apply_device_reply(
        live, drep::RemovalFailed{"TABLET01", account, engine::RemovalOutcome::wrong_password});
    shoot(window, "devices-removal-1120x760.png");
    // Makes sure that the picture shows the notice of the failed attempt and not just the plain
    // dialog.
    EXPECT_TRUE(window.findChild<QWidget*>("device-delete-notice")->isVisible());
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
