// A screenshot of the thread panel beside the demonstration's chat column, written to
// $POMELI_SCREENSHOT_DIR for a person to look at.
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
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ThreadPanel panel;
    panel.room = {"!r:example.org", 0};
    panel.thread_root = "$root";
    panel.root = {"Anna Rossi", "Chi viene alla gita di domenica? Partenza alle 8 dalla stazione.",
                  "09:12", "$root"};
    panel.rows = {
        {"Bruno", "Io ci sono!", "09:20", "$1"},
        {"Tu", "Anch'io, porto il pranzo per tutti e due.", "09:24", "$2"},
        {"Carla  Bianchi", "Immagine", "09:31", "$3"},
    };
    panel.reply_target = {"$1", "Bruno: Io ci sono!"};
    window.shell().thread_panel = panel;
    testshots::shoot(window, 1120, 760, "thread-panel-1120x760.png", [&] {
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
