// Screenshots of the room details panel beside the chat column, written to
// $POMELI_SCREENSHOT_DIR for a person to look at: a room whose members have not arrived, a room
// with its members, a member's profile, and the panel over a narrow window.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/src/app/room_details_actions.hpp"
#include "dezazo-rurodir/src/panels/room_details.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

// Builds a shell with one open room and its details panel, then photographs the window in several
// states and sizes. The shell is filled before it is moved into a window, and later changes go
// through the window's own shell. The pictures are for the eye: the test itself asserts only that
// each window gets exposed.
constexpr AccountId account = 4;

// The order matters: a room must be in the sidebar before it can be selected, selected before it
// is opened, and opened before the timeline is synced, since the status lines below are applied to
// that timeline. The member list is left unfilled for the first picture.
Shell shell_with_room() {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    Shell shell = new_shell(launch, {});
    shell.settings.theme = Theme::light;
    shell.effective_theme = Theme::light;
    // The name has a tab and a double space in it, to show how the panel lays out such gaps.
    RoomSummary room =
        testrooms::joined_room(account, "!gita7Hq2kLmN:example.org", "Gita\tal  lago", 6);
    room.topic = "Domenica 14: partenza alle 8 dalla stazione, pranzo al sacco.";
    room.encrypted = true;
    apply_room_updated(shell.nav.sidebar, room);
    apply_room_updated(shell.nav.sidebar, testrooms::joined_room(account, "!b:example.org", "Bar"));
    select_room(shell.nav.sidebar, RoomKey{room.room_id, account});
    open_selected_room(shell.nav);
    sync_timeline(shell);
    // Status lines longer than the chat beside the panel has room for.
    std::vector<engine::HistoryRow> items;
    for (const char* text :
         {"Anna Rossi ha cambiato l'argomento della stanza in \u00ABDomenica 14: "
          "partenza alle 8 dalla stazione, pranzo al sacco\u00BB",
          "Bruno \u00E8 entrato/a nella stanza"}) {
        engine::HistoryRow item;
        // The count of items so far numbers the rows: ids begin $0 and $1, and the times lie one
        // minute apart.
        item.event_id = std::string("$") + std::to_string(items.size()) + ":example.org";
        item.text = text;
        item.is_state = true;
        item.sender = engine::MemberProfile{"@anna:example.org", "Anna Rossi", std::nullopt};
        item.timestamp_ms = 1700000000000 + items.size() * 60000;
        items.push_back(std::move(item));
    }
    timeline_apply_live(*shell.timeline, items);
    set_details_open(shell, true);
    return shell;
}

// Adds names that are awkward to sort or to take initials from: a double space, a leading @, and
// first letters outside ASCII.
void with_members(Shell& shell) {
    const char* names[][2] = {
        {"@anna:example.org", "Anna Rossi"},      {"@bruno:example.org", "Bruno"},
        {"@carla:example.org", "Carla  Bianchi"}, {"@davide:example.org", "@davide"},
        {"@elodie:example.org", "\u00E9lodie"},   {"@stefan:example.org", "\u00DFtefan"},
    };
    for (const auto& n : names)
        shell.members.push_back(RoomMember{n[0], n[1], std::nullopt});
    // Ties the list to the open room, so this has to run after a room has been opened.
    shell.members_room = shell.nav.open_room;
}

// Pending events run before the render, and those it causes run before the callback returns.
void shoot(MainWindow& window, int width, int height, const QString& name) {
    testshots::shoot(window, width, height, name, [&] {
        QApplication::processEvents();
        window.render();
        QApplication::processEvents();
    });
}

TEST(RoomDetailsScreenshot, EmptyFilledProfileAndNarrow) {
    {
        MainWindow window(shell_with_room());
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        shoot(window, 1120, 760, "room-details-empty-1120x760.png");
    }
    {
        Shell shell = shell_with_room();
        with_members(shell);
        MainWindow window(std::move(shell));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // The same window is taken at three widths, down to the narrow one.
        shoot(window, 1120, 760, "room-details-members-1120x760.png");
        shoot(window, 800, 700, "room-details-800x700.png");
        shoot(window, 600, 700, "room-details-narrow-600x700.png");
    }
    {
        Shell shell = shell_with_room();
        with_members(shell);
        shell.member_profile =
            MemberProfile{MemberProfile::Kind::loaded, "@carla:example.org",
                          engine::ProfileDetails{"@carla:example.org", "Carla  Bianchi", {}}};
        MainWindow window(std::move(shell));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        shoot(window, 1120, 760, "room-details-profile-1120x760.png");
        // The local shell was moved from, so the change is made on the window's copy; shoot then
        // renders it.
        window.shell().member_profile =
            MemberProfile{MemberProfile::Kind::failed, "@davide:example.org", std::nullopt};
        shoot(window, 1120, 760, "room-details-profile-failed-1120x760.png");
    }
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
