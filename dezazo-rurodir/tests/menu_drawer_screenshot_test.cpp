// Screenshots of the menu drawer, written to $POMELI_SCREENSHOT_DIR for a person to look at:
// open with one account and with three (unread badges, a refusal notice), and the removal
// dialog over it.
#include "dezazo-rurodir/src/app/catalog_file.hpp"
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include "testing/temp_dir.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace pomeli {
namespace {

// Builds a whole MainWindow on scratch folders, brings the drawer into a state by key presses and
// saves pictures of it. accounts() prepares the Shell and writes the matching catalog to disk,
// Shot shows the window with it, and shoot() takes the picture once the panel is at rest. The key
// presses depend on the order of the accounts and on where the cursor was left, so a step added or
// removed changes which row the later ones reach.
AccountEntry entry(AccountId id, std::string dir, std::string user_id, std::string label = {}) {
    return AccountEntry{.label = std::move(label),
                        .dir = std::move(dir),
                        .user_id = std::move(user_id),
                        .homeserver = std::nullopt,
                        .id = id};
}

RoomSummary room(AccountId account, std::string id, std::string name, std::uint64_t unread,
                 std::uint64_t highlight = 0) {
    RoomSummary s = testrooms::joined_room(account, std::move(id), std::move(name));
    s.unread_count = unread;
    s.highlight_count = highlight;
    return s;
}

// Anna is the active account. With three set, Bob and Carla join her in the background, and each
// id must be the same in the catalog and in the shell.
Shell accounts(const ProfileDirs& dirs, bool three) {
    Shell shell;
    shell.nav = new_account_navigation(1);
    shell.active.account_id = 1;
    shell.active.identity = SessionIdentity{"@anna.rossi:example.org", "Anna Rossi"};
    shell.dirs = dirs;
    apply_room_updated(shell.nav.sidebar, room(1, "!a:x", "Orto condiviso", 5));
    apply_room_updated(shell.nav.sidebar, room(1, "!c:x", "Famiglia", 0));
    AccountCatalog catalog;
    catalog.accounts = {entry(1, "profile", "@anna.rossi:example.org", "Anna Rossi")};
    if (three) {
        catalog.accounts.push_back(entry(2, "accounts/2", "@bob:lavoro.example", "Bob"));
        // No label is given, so Carla's row has only her user ID to show.
        catalog.accounts.push_back(entry(3, "accounts/3", "@carla:example.net"));
        AccountState bob = new_account_state(2, {}, engine::new_worker_link());
        bob.sync_state = engine::SyncState::connected;
        apply_room_updated(bob.sidebar, room(2, "!b:x", "Cantiere", 120, 2));
        shell.background.emplace(2, std::move(bob));
        AccountState carla = new_account_state(3, {}, engine::new_worker_link());
        // This state is what makes the switch to Carla refused and brings up the notice.
        carla.sync_state = engine::SyncState::unlock_failed;
        shell.background.emplace(3, std::move(carla));
    }
    // One above the highest id used here, so a new account could not clash with one of the three.
    catalog.next_id = 4;
    EXPECT_TRUE(write_account_catalog(catalog, dirs));
    return shell;
}

// The order of the members matters: dirs is built from temp and window from dirs, and on
// destruction the window goes before its folders.
struct Shot {
    Shot(bool three, int width)
        : dirs{temp / "config", temp / "data", temp / "cache"}, window(accounts(dirs, three)) {
        window.resize(width, 760);
        window.show();
        window.activateWindow();
        // Key presses go to the focused widget, and there is one only while the window is active.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        window.render();
    }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target ? target : &window, key, modifiers);
    }
    void shoot(const QString& name) {
        QWidget* panel =
            window.findChild<QWidget*>("menu-scrim")->findChild<QWidget*>("drawer-panel");
        ASSERT_TRUE(panel);
        // The panel slides in from a negative x, so a picture taken before it reaches 0 would show
        // it partly hidden.
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel->x() == 0; }, 2000));
        // Events are processed on both sides of the render: first those already waiting, then
        // those the render itself posts.
        testshots::shoot(window, window.width(), 760, name, [&] {
            QApplication::processEvents();
            window.render();
            QApplication::processEvents();
        });
    }
    testing::TempDir temp;
    ProfileDirs dirs;
    MainWindow window;
};

TEST(MenuDrawerScreenshot, OneAccountNarrow) {
    Shot s(false, 600);
    ASSERT_TRUE(s.window.room_list().focus_menu_button());
    s.press(Qt::Key_Return);
    s.shoot("menu-drawer-one-account-600x760.png");
}

TEST(MenuDrawerScreenshot, ThreeAccountsWithANoticeAndTheRemovalDialog) {
    Shot s(true, 1120);
    // The cursor starts at 0 on Anna, so two presses down reach Carla at 2.
    s.press(Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    s.press(Qt::Key_Down);
    s.press(Qt::Key_Down);
    ::testing::internal::CaptureStderr();
    s.press(Qt::Key_Return); // Carla cannot be shown: her row says so
    ::testing::internal::GetCapturedStderr();
    // Moves the cursor off Carla to 3, so her notice is pictured without the cursor on her row.
    s.press(Qt::Key_Down);
    s.shoot("menu-drawer-three-accounts-1120x760.png");
    // From 3, two presses up lead to 1, Bob, whose removal Delete then asks for.
    s.press(Qt::Key_Up);
    s.press(Qt::Key_Up);
    s.press(Qt::Key_Delete);
    s.shoot("menu-drawer-removal-dialog-1120x760.png");
    // The dialog stays open across the change of theme, and shoot() renders again before its
    // picture.
    s.window.set_theme(Theme::night);
    s.shoot("menu-drawer-removal-dialog-night-1120x760.png");
}

} // namespace
} // namespace pomeli

// The variables are set before anything of the application runs, so default folders resolve to the
// scratch place. The folder is static and so lasts until the program ends.
int main(int argc, char** argv) {
    static pomeli::testing::TempDir home;
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
