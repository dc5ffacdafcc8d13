// Every stop of the wide window's tab order shows that it holds the keyboard: its drawing with
// the keyboard differs from its drawing without, and the window's picture with each stop
// focused is saved as "focus-<stop>.png".
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/shown_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <vector>

namespace pomeli {
namespace {

constexpr AccountId account = 4;

Shell signed_in() {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    Shell shell = new_shell(launch, {});
    for (const auto& [id, name] : {std::pair{"!a:x", "Alfa"}, std::pair{"!b:x", "Beta"}})
        apply_room_updated(shell.nav.sidebar, testrooms::joined_room(account, id, name, 3));
    EXPECT_TRUE(select_room(shell.nav.sidebar, RoomKey{"!a:x", account}));
    open_selected_room(shell.nav);
    return shell;
}

TEST(FocusMarks, EveryStopOfTheTabOrderShowsTheKeyboard) {
    testwidgets::ShownWindow w(signed_in());
    w.window.open_selected_room();
    w.settle();
    const QStringList stops{"rail-menu",       "navigation-rail",
                            "rail-edit",       "unread-filter",
                            "room-search",     "rooms",
                            "room-info",       "timeline-text",
                            "composer-editor", "composer-emoji-toggle",
                            "composer-attach", "composer-record"};
    std::vector<QImage> without;
    w.window.setFocus(Qt::OtherFocusReason);
    w.settle();
    for (const QString& stop : stops) {
        QWidget* widget = w.find(stop);
        ASSERT_NE(widget, nullptr) << stop.toStdString();
        without.push_back(widget->grab().toImage());
    }
    // Each stop is reached as the user reaches it: tab from the one before.
    w.focus(stops.front());
    for (qsizetype i = 0; i < stops.size(); ++i) {
        const QString& stop = stops[i];
        SCOPED_TRACE(stop.toStdString());
        if (i > 0)
            for (int presses = 0; presses < 3 && w.focused() != stop; ++presses)
                w.press(Qt::Key_Tab);
        ASSERT_EQ(w.focused(), stop);
        EXPECT_NE(w.find(stop)->grab().toImage(), without[static_cast<std::size_t>(i)])
            << "no focus mark";
        testshots::save_picture(w.window.grab(), "focus-" + stop + ".png");
    }
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
