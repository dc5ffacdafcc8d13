// Screenshots of the thread panel beside the demonstration's chat column, with the thread's
// replies and with the user's own on their way, written to $POMELI_SCREENSHOT_DIR for a person
// to look at.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

TEST(ThreadPanelScreenshot, ARootItsRepliesAndAReplyTarget) {
    MainWindow window;
    window.show();
    // An unexposed window ends the test here, before a picture is taken.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ThreadPanel panel;
    panel.room = {"!r:example.org", 0};
    panel.thread_root = "$root";
    panel.root = {"Anna Rossi", "Chi viene alla gita di domenica? Partenza alle 8 dalla stazione.",
                  "09:12", "$root"};
    // The last body is the word the panel puts in place of a picture, and its sender's name holds
    // two spaces in a row.
    panel.rows = {
        {"Bruno", "Io ci sono!", "09:20", "$1"},
        {"Tu", "Anch'io, porto il pranzo per tutti e due.", "09:24", "$2"},
        {"Carla  Bianchi", "Immagine", "09:31", "$3"},
    };
    // A pair: the event id of the row being answered, here Bruno's "$1", then its label, sender
    // and text on one line.
    panel.reply_target = {"$1", "Bruno: Io ci sono!"};
    window.shell().thread_panel = panel;
    // A changed shell reaches the widgets through render(). Events still pending from showing and
    // resizing are handled before it, and those it causes, such as layout requests, after it.
    testshots::shoot(window, 1120, 760, "thread-panel-1120x760.png", [&] {
        QApplication::processEvents();
        window.render();
        QApplication::processEvents();
    });
}

TEST(ThreadPanelScreenshot, OwnRepliesOnTheirWayAndOneThatFailed) {
    MainWindow window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ThreadPanel panel;
    panel.room = {"!r:example.org", 0};
    panel.thread_root = "$root";
    panel.root = {"Anna Rossi", "Chi viene alla gita di domenica? Partenza alle 8 dalla stazione.",
                  "09:12", "$root"};
    panel.rows = {{"Bruno", "Io ci sono!", "09:20", "$1"}};
    // There is no queued reply here because its status text is the same as that of one being sent,
    // "Invio…". The failed one shows the other text, which invites a retry.
    panel.outgoing = {
        {.text = "Anch'io, porto il pranzo per tutti e due.",
         .transaction_id = "t1",
         .state = ThreadReplyState::sending},
        {.text = "Qualcuno ha un posto in macchina? Altrimenti prendo il treno delle 7:40.",
         .transaction_id = "t2",
         .state = ThreadReplyState::failed},
    };
    window.shell().thread_panel = panel;
    testshots::shoot(window, 1120, 760, "thread-panel-outgoing-1120x760.png", [&] {
        QApplication::processEvents();
        window.render();
        QApplication::processEvents();
    });
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
