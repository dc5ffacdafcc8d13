// Screenshots of the groups dialog empty and filled, of the room menu and of the notification
// option rows, written to $POMELI_SCREENSHOT_DIR for a person to look at.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/panels/notification_option_row.hpp"
#include "dezazo-rurodir/src/signin/credential_field.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <array>

namespace pomeli {
namespace {

constexpr AccountId account = 2;

// Without rooms the shell is signed in but its sidebar stays empty, which is what the picture of
// the empty dialog needs.
Shell signed_in(bool with_rooms) {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    Shell shell = new_shell(launch, {});
    if (!with_rooms)
        return shell;
    const auto add = [&](std::string id, std::string name, std::vector<std::string> tags,
                         bool space = false) {
        RoomSummary s = testrooms::joined_room(account, std::move(id), std::move(name), 4);
        s.tags = std::move(tags);
        s.is_space = space;
        apply_room_updated(shell.nav.sidebar, std::move(s));
    };
    // Casa is a space, so the dialog should not list it as a row. The other rooms cover a user
    // group with several rooms, one with a single room, both standard tags and a room with no tag.
    add("!casa:x", "Casa", {}, true);
    add("!cucina:x", "Cucina", {"u.Famiglia", "m.favourite"});
    add("!orto:x", "Orto", {"u.Famiglia"});
    add("!riunioni:x", "Riunioni di reparto", {"u.Lavoro"});
    add("!letture:x", "Letture", {"m.lowpriority"});
    add("!viaggi:x", "Viaggi in montagna", {});
    add("!spesa:x", "Spesa settimanale", {"u.Famiglia"});
    return shell;
}

// The first render starts what the last input caused, the wait runs the event loop so that timed
// changes can finish, and the second render draws the final state. A picture taken without the
// wait could catch the drawer half way.
void settle(MainWindow& window) {
    QApplication::processEvents();
    window.render();
    QTest::qWait(200); // the rail edit drawer's slide under the dialog
    window.render();
    QApplication::processEvents();
}

void click(MainWindow& window, const QString& id) {
    QWidget* target = window.findChild<QWidget*>(id);
    // A failed ASSERT leaves this helper alone, not the test that called it, so the test goes on
    // to its next step and may report further failures.
    ASSERT_TRUE(target && target->isVisible()) << id.toStdString();
    QTest::mouseClick(target, Qt::LeftButton, {}, target->rect().center());
    settle(window);
}

TEST(GroupsScreenshot, TheDialogEmptyAndFilled) {
    MainWindow empty(signed_in(false));
    empty.resize(1120, 760);
    empty.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&empty));
    empty.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&empty));
    settle(empty);
    // The order matters: the groups button can be clicked only once the edit drawer is open, and
    // click settles the window before it returns.
    click(empty, "rail-edit");
    click(empty, "rail-edit-groups");
    testshots::shoot(empty, 1120, 760, "groups-empty-1120x760.png", [&] { settle(empty); });

    MainWindow filled(signed_in(true));
    filled.resize(1120, 760);
    filled.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&filled));
    filled.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&filled));
    settle(filled);
    click(filled, "rail-edit");
    click(filled, "rail-edit-groups");
    // Return is not pressed, so "Bozze" stays in the field as typed text and does not become a
    // group.
    QTest::keyClicks(filled.findChild<LoginField*>("groups-name"), "Bozze");
    // Writes the dialog's state directly, so the chips and the failure line can be pictured
    // without a server. The editor exists only while the dialog is open, so this must follow the
    // two clicks. No room carries "u.Vacanze"; its chip comes from new_groups alone.
    filled.shell().groups_editor->group = "u.Famiglia";
    filled.shell().groups_editor->new_groups = {"u.Vacanze"};
    filled.shell().groups_editor->failed = true;
    testshots::shoot(filled, 1120, 760, "groups-filled-1120x760.png", [&] { settle(filled); });
    // A low window takes the dialog's height down with it and its rooms scroll; the dark theme.
    filled.set_theme(Theme::dark);
    testshots::shoot(filled, 720, 480, "groups-filled-dark-720x480.png", [&] { settle(filled); });
    // In the 480 pixel high window the dialog takes 432 and leaves 48 free. This must come after
    // the shot, which brings the window down to that size.
    EXPECT_EQ(filled.findChild<QWidget*>("groups-dialog")->height(), 480 - 48);
}

TEST(GroupsScreenshot, TheRoomMenu) {
    MainWindow window(signed_in(true));
    window.resize(1120, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    settle(window);
    const Sidebar& sidebar = window.navigation().sidebar;
    QWidget* row = nullptr;
    // Rows are named by their index in sidebar.rooms, so the index is looked up by room name and
    // does not depend on the order in which rooms were added.
    for (std::size_t i = 0; i < sidebar.rooms.size(); ++i)
        if (sidebar.rooms[i].summary.name == "Orto")
            row = window.findChild<QWidget*>(QStringLiteral("room-row:%1").arg(i));
    ASSERT_NE(row, nullptr);
    // The menu opens on the press itself, so no release is sent.
    QTest::mousePress(row, Qt::RightButton, {}, QPoint(60, 20));
    settle(window);
    ASSERT_TRUE(window.findChild<QWidget*>("room-menu")->isVisible());
    testshots::shoot(window, 1120, 760, "room-menu-1120x760.png", [&] { settle(window); });
}

TEST(GroupsScreenshot, TheNotificationOptionRows) {
    for (const Theme theme : {Theme::light, Theme::night}) {
        const Palette palette = palette_of_theme(theme, 0);
        QWidget host;
        // Makes the host paint its Window colour, set below to the theme's background, so the rows
        // are pictured on the colour of their theme.
        host.setAutoFillBackground(true);
        QPalette background = host.palette();
        background.setColor(QPalette::Window, to_colour(palette.background));
        host.setPalette(background);
        const std::array<NotificationOption, 3> options{{
            {"Notifiche: attive · N", 0, true},
            {"Stanza: nessuna selezione · M", 1, false},
            {"Conteggio: disattivato · P", 2, true},
        }};
        int y = 16;
        for (const auto& option : options) {
            // The host owns the row as its parent and deletes it at the end of each theme's round.
            auto* row = new Element(&host, {});
            // Rendering returns the height the row needs, so it has to come before the row is
            // placed and the next one is moved down.
            const int h = render_notification_option(*row, option, 0, palette, {});
            row->setGeometry(16, y, 388, h);
            y += h + 12;
        }
        // After the loop y lies 12 below the last row, so 4 more make a bottom margin of 16, like
        // the top. With rows 40 high, y goes 16, 68, 120, 172; the last row ends at 160 and the
        // host is 176 high. The width is 16 + 388 + 16 = 420.
        host.resize(420, y + 4);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        QApplication::processEvents();
        testshots::save_picture(host.grab(), theme == Theme::light
                                                 ? "notification-options-light.png"
                                                 : "notification-options-night.png");
    }
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
