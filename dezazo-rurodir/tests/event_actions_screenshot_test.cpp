// Screenshots of the chat column's event actions in a signed-in room: the buttons of a selected
// message, and the deletion question that replaces them, written to $POMELI_SCREENSHOT_DIR for a
// person to look at.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/shell_commands.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/timeline_rows.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

using testrows::room;

// A signed-in shell with one room open on three messages; no worker, so nothing answers.
Shell signed_in_room() {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = room.account_id;
    Shell shell = new_shell(launch, {});
    apply_room_updated(shell.nav.sidebar,
                       testrooms::joined_room(room.account_id, room.room_id, "Gita", 3));
    select_room(shell.nav.sidebar, room);
    open_selected_room(shell.nav);
    sync_timeline(shell);
    timeline_apply_page(*shell.timeline,
                        {testrows::item("$1", 1'000, "Chi viene alla gita di domenica?"),
                         testrows::item("$2", 2'000, "Partenza alle 8 dalla stazione."),
                         testrows::item("$3", 3'000, "Porto il pranzo per tutti.")});
    return shell;
}

// The engine's answer to the lookup the actions just asked for: the message's permissions.
void allow(ChatState& chat, std::uint8_t edit) {
    chat.lookup = engine::command_result::ActionLookup{"testo", 1, edit, 1, 1};
}

void shoot(MainWindow& window, const QString& name) {
    testshots::shoot(window, 1120, 760, name, [&] {
        QApplication::processEvents();
        window.render();
        QApplication::processEvents();
    });
}

TEST(EventActionsScreenshot, TheButtonsOfAMessageAndTheDeletionQuestion) {
    MainWindow window(signed_in_room());
    window.resize(1120, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    Shell& shell = window.shell();
    ChatState& chat = shell.active.chat;
    ASSERT_TRUE(open_event_actions(chat, testrows::event_id("$3")));
    allow(chat, 0);
    // The keyboard on the actions, as the context-menu key leaves it: "Chiudi" shows it.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.render();
    window.chat_column().focus_event_actions();
    shoot(window, "event-actions-1120x760.png");
    EXPECT_TRUE(window.chat_column().event_actions_focused());
    ASSERT_TRUE(window.chat_column().event_actions().isVisible());

    ComposerBuffer composer;
    ASSERT_TRUE(run_chat_element(shell, "redact", composer));
    allow(chat, 0);
    shoot(window, "event-actions-redact-1120x760.png");
    EXPECT_TRUE(window.chat_column().event_actions().findChild<QWidget*>("confirm-redact"));
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
