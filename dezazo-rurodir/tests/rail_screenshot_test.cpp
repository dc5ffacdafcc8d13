// Screenshots of the wide window with its navigation rail, and of the rail's edit panel, written
// to $POMELI_SCREENSHOT_DIR for a person to look at.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/room_list/rail_widget.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

constexpr AccountId account = 1;

// Six spaces (one hidden from the rail, one filtering the list, two of one prefix), their rooms
// and two invitations.
Shell spaces_shell() {
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    Shell shell = new_shell(launch, {});
    const auto add = [&](std::string id, std::string name, auto&& change) {
        RoomSummary s = testrooms::joined_room(account, std::move(id), std::move(name), 4);
        change(s);
        apply_room_updated(shell.nav.sidebar, std::move(s));
    };
    const auto space = [&](std::string id, std::string name, std::vector<std::string> children) {
        add(std::move(id), std::move(name), [&](RoomSummary& s) {
            s.is_space = true;
            s.space_children = children;
        });
    };
    space("!casa:x", "Casa mia bella", {"!cucina:x", "!orto:x"});
    space("!lavoro:x", "Lavoro", {"!riunioni:x"});
    space("!club:x", "Club del libro", {"!letture:x"});
    space("!viaggi:x", "Viaggi", {});
    // Two spaces of one prefix, told apart on the rail, and an invitation whose long name keeps
    // the row's width beside its buttons.
    space("!perf1:x", "perf100 spazio 1", {});
    space("!perf2:x", "perf100 spazio 2", {});
    add("!cucina:x", "Cucina", [](RoomSummary& s) {
        s.unread_count = 3;
        s.preview = "Anna: stasera pasta al forno";
    });
    add("!orto:x", "Orto", [](RoomSummary& s) { s.preview = "Piero: pomodori maturi"; });
    add("!riunioni:x", "Riunioni", [](RoomSummary& s) {
        s.unread_count = 128;
        s.preview = "Sara: verbale allegato";
    });
    add("!letture:x", "Letture", [](RoomSummary& s) { s.preview = "Luca: capitolo 4"; });
    add("!inv:x", "Invito da Marta", [](RoomSummary& s) { s.is_invite = true; });
    add("!perfinv:x", "perf100-invito-alla-stanza-7", [](RoomSummary& s) { s.is_invite = true; });
    shell.rail.rail_layouts[account] = RailLayout{{"!lavoro:x"}, {"!viaggi:x"}};
    EXPECT_TRUE(set_space_filter(shell.nav.sidebar, RoomKey{"!casa:x", account}));
    EXPECT_TRUE(select_room(shell.nav.sidebar, RoomKey{"!cucina:x", account}));
    open_selected_room(shell.nav);
    return shell;
}

void shoot(MainWindow& window, const QString& name, const std::function<void()>& after = {}) {
    testshots::shoot(window, 1120, 760, name, [&] {
        QApplication::processEvents();
        window.render();
        QTest::qWait(200); // the drawer's slide
        window.render();
        QApplication::processEvents();
        if (after)
            after();
    });
}

TEST(RailScreenshot, WideWindowWithTheRailAndItsEditPanel) {
    MainWindow window(spaces_shell());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    window.shell().rail.focused = RoomKey{"!lavoro:x", account};
    window.render();
    window.rail().focus_list();
    // The X server's pointer leaving the rail hides a tooltip, so it is shown once all is still.
    shoot(window, "rail-1120x760.png", [&] { window.rail().scroll_to_focused(); });
    EXPECT_TRUE(window.rail().tooltip().isVisible());

    window.rail().focus_edit();
    QTest::keyClick(&window.rail().edit_button(), Qt::Key_Return);
    window.shell().rail.edit_cursor = 1;
    shoot(window, "rail-edit-1120x760.png");

    window.set_theme(Theme::night);
    shoot(window, "rail-edit-night-1120x760.png");
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
