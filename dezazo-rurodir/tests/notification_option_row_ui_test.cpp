// The notification settings panel's option rows: their element IDs, the pointing hand only on
// rows that can change, the current choice drawn selected, and the window's listener behind a
// click: an enabled row toggles its switch and redraws, a disabled one does nothing at all.
#include "dezazo-rurodir/src/app/shell_commands.hpp"
#include "dezazo-rurodir/src/panels/notification_option_row.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include <array>

namespace pomeli {
namespace {

// The shell is launched under this number and the room is filed under it, so the key below finds
// the room that signed_in adds.
constexpr AccountId account = 3;
const RoomKey quiet{"!q:x", account};

// Without a selection the sidebar stays empty, so muted counts only together with with_selection.
Shell signed_in(bool with_selection, bool muted) {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    // Only notify_on is set by hand below; the expected counts of 0 rely on notify_flag starting
    // at 0 in a new shell.
    Shell shell = new_shell(launch, {});
    // The switches start off here, whatever a new account's defaults are.
    shell.active.notify_on = 0;
    // The order matters: the room must carry its muted state when it is applied, and it must be in
    // the sidebar before it can be selected.
    if (with_selection) {
        RoomSummary room = testrooms::joined_room(account, quiet.room_id, "Quiete");
        room.muted = muted;
        apply_room_updated(shell.nav.sidebar, room);
        select_room(shell.nav.sidebar, quiet);
    }
    return shell;
}

// Three rows as the panel offers them, wired to the shell's listener; counts the redraws.
struct Rows {
    // The listener keeps references to both the shell and this object, so a Rows must not outlive
    // its Shell and must not be moved or copied. The tests declare the shell first, which destroys
    // it last.
    Rows(Shell& shell, bool room_row_enabled, std::optional<std::uint8_t> choice) {
        host.resize(400, 160);
        // These labels are fixed text and do not follow the shell, so a toggle shows up in the
        // shell's fields and in redraws, not in the row names.
        const std::array<NotificationOption, 3> options{{
            {"Notifiche: disattivate · N", 0, true},
            {"Stanza: attiva · M", 1, room_row_enabled},
            {"Conteggio: disattivato · P", 2, true},
        }};
        int y = 0;
        for (std::size_t i = 0; i < options.size(); ++i) {
            // The host is the Qt parent and deletes the rows with itself, so the array holds plain
            // pointers.
            rows[i] = new Element(&host, {});
            const int h =
                render_notification_option(*rows[i], options[i], choice, default_palette(),
                                           [&shell, this](std::uint8_t value, bool enabled) {
                                               // The listener's result says whether to draw again,
                                               // and only a true result is counted.
                                               if (click_notification_option(shell, value, enabled))
                                                   ++redraws;
                                           });
            rows[i]->setGeometry(0, y, 400, h);
            // Each row starts 12 pixels below the end of the one before: if the first were 30
            // high, the second would sit at y 42.
            y += h + 12;
        }
        // Shown last, so that the rows created above become visible along with their parent.
        host.show();
    }
    // Looks the row up by its element ID instead of through the array, so a wrong ID fails here
    // too.
    void click(std::uint8_t value) {
        QWidget* row =
            host.findChild<QWidget*>(QStringLiteral("notification-setting:%1").arg(value));
        // A failed ASSERT only leaves this helper; the calling test goes on with nothing clicked.
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    }

    QWidget host;
    std::array<Element*, 3> rows{};
    int redraws = 0;
};

TEST(NotificationOptionRow, CursorAndChoiceFollowTheItems) {
    Shell shell = signed_in(false, false);
    // The current choice is value 2, the third row, and the room row in the middle is disabled.
    Rows r(shell, false, 2);
    EXPECT_EQ(r.rows[0]->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_NE(r.rows[1]->cursor().shape(), Qt::PointingHandCursor) << "a disabled row";
    EXPECT_EQ(r.rows[2]->accessibleDescription(), "selected");
    EXPECT_EQ(r.rows[0]->accessibleDescription(), "");
    EXPECT_EQ(r.rows[1]->accessibleName(), "Stanza: attiva · M");
}

TEST(NotificationOptionRow, AClickTogglesItsSwitchOnlyWhenTheRowIsEnabled) {
    struct Case {
        std::string_view name;
        bool selection;
        bool muted;
        bool room_row_enabled;
        std::uint8_t value;
        std::uint8_t want_on;
        std::uint8_t want_count;
        // A click asks for the opposite of the room's state: 1 mutes a room that is heard, 0 lets
        // a muted one be heard again.
        std::optional<std::uint8_t> want_mute; // the SetNotificationMode queued, if any
        int want_redraws;
    };
    const Case cases[] = {
        {"desktop notifications on", false, false, false, 0, 1, 0, std::nullopt, 1},
        {"count in notifications on", false, false, false, 2, 0, 1, std::nullopt, 1},
        {"a disabled room row does nothing, not even a redraw", false, false, false, 1, 0, 0,
         std::nullopt, 0},
        {"a room that is heard gets muted", true, false, true, 1, 0, 0, 1, 1},
        {"a muted room is heard again", true, true, true, 1, 0, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shell shell = signed_in(c.selection, c.muted);
        Rows r(shell, c.room_row_enabled, std::nullopt);
        r.click(c.value);
        EXPECT_EQ(shell.active.notify_on, c.want_on);
        EXPECT_EQ(shell.active.notify_flag, c.want_count);
        EXPECT_EQ(r.redraws, c.want_redraws);
        // Null both when nothing waits and when a different kind of command does.
        const auto* mode =
            shell.active.pending_command
                ? std::get_if<engine::command::SetNotificationMode>(&*shell.active.pending_command)
                : nullptr;
        // This has to be an ASSERT: once it holds, a mode that is not null guarantees that
        // want_mute has a value to dereference below.
        ASSERT_EQ(mode != nullptr, c.want_mute.has_value());
        if (mode) {
            EXPECT_EQ(mode->room, quiet);
            EXPECT_EQ(mode->mute, *c.want_mute);
        }
    }
}

// While another command waits the room row still redraws but queues nothing in its place.
TEST(NotificationOptionRow, TheRoomRowLeavesAWaitingCommandAlone) {
    // The selected room is heard and its row is enabled, so without the waiting command this click
    // would queue a mute, as in the table above.
    Shell shell = signed_in(true, false);
    shell.active.pending_command = engine::command::FetchProfile{"@bruno:x"};
    Rows r(shell, true, std::nullopt);
    r.click(1);
    // The listener still answers true here, so a redraw is no proof that a command was queued.
    EXPECT_EQ(r.redraws, 1);
    EXPECT_TRUE(
        std::holds_alternative<engine::command::FetchProfile>(*shell.active.pending_command));
}

} // namespace
} // namespace pomeli

// Widgets need a QApplication before the first one is built and no test here makes one, so it has
// to exist by the time the tests run.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
