// The menu drawer in the window, from the keyboard only: opening it from the menu button and
// with control+shift+m, moving through accounts and commands, switching, a refused switch, the
// removal dialog cancelled and confirmed, the profile's picture, the labels drawn whole from
// the first opening, and the slide and sizes of the sheet.
#include "dezazo-rurodir/src/app/catalog_file.hpp"
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/menu/menu_drawer.hpp"
#include "dezazo-rurodir/src/menu/sliding_drawer.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"
#include "dezazo-rurodir/tests/support/drawn_text.hpp"
#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include "testing/temp_dir.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace pomeli {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

AccountEntry entry(AccountId id, std::string dir, std::string user_id, std::string label = {}) {
    return AccountEntry{.label = std::move(label),
                        .dir = std::move(dir),
                        .user_id = std::move(user_id),
                        .homeserver = std::nullopt,
                        .id = id};
}

// Anna active, Bob running in the background, Carla whose unlock failed; the catalog on disk
// (which opening the drawer reads) names all three.
Shell three_accounts(const ProfileDirs& dirs) {
    Shell shell;
    shell.nav = new_account_navigation(1);
    shell.active.account_id = 1;
    shell.active.identity = SessionIdentity{"@anna:example.org", "Anna"};
    shell.dirs = dirs;
    apply_room_updated(shell.nav.sidebar, testrooms::joined_room(1, "!a:x", "Orto"));
    AccountCatalog catalog;
    catalog.accounts = {entry(1, "profile", "@anna:example.org"),
                        entry(2, "accounts/2", "@bob:example.org", "Bob"),
                        entry(3, "accounts/3", "@carla:example.org")};
    catalog.next_id = 4;
    EXPECT_TRUE(write_account_catalog(catalog, dirs));
    AccountState bob = new_account_state(2, {}, engine::new_worker_link());
    bob.sync_state = engine::SyncState::connected;
    bob.worker_flags = WorkerFlags{};
    apply_room_updated(bob.sidebar, testrooms::joined_room(2, "!b:x", "Cantina"));
    shell.background.emplace(2, std::move(bob));
    AccountState carla = new_account_state(3, {}, engine::new_worker_link());
    carla.sync_state = engine::SyncState::unlock_failed;
    shell.background.emplace(3, std::move(carla));
    return shell;
}

struct Window {
    explicit Window(int width, bool signed_in = true)
        : dirs{temp / "config", temp / "data", temp / "cache"},
          window(signed_in ? three_accounts(dirs) : Shell{}) {
        window.resize(width, 760);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.width() == width; }, 5000));
        window.render();
    }
    QWidget* find(const QString& id) { return window.findChild<QWidget*>(id); }
    bool shown(const QString& id) {
        QWidget* w = find(id);
        return w && w->isVisible();
    }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target ? target : &window, key, modifiers);
    }
    void open_by_keys() { press(Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier); }
    Shell& shell() { return window.shell(); }
    bool drawer_focused() { return QApplication::focusWidget() == find("menu-drawer"); }

    testing::TempDir temp;
    ProfileDirs dirs;
    MainWindow window;
};

TEST(MenuDrawerUiTest, TheMenuButtonOpensTheDrawerThatSlidesInOverAScrim) {
    Window w(600);
    ASSERT_TRUE(w.window.room_list().focus_menu_button());
    w.press(Qt::Key_Return);
    ASSERT_TRUE(w.window.menu_open());
    EXPECT_TRUE(w.shown("menu-scrim"));
    EXPECT_EQ(w.find("menu-scrim")->geometry(), w.window.rect()) << "the scrim covers the window";
    EXPECT_TRUE(w.drawer_focused());
    QWidget* panel = w.find("menu-scrim")->findChild<QWidget*>("drawer-panel");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->width(), drawer_width);
    EXPECT_EQ(panel->height(), 760);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->x() == 0; }, 2000)) << "the slide ends";

    // The profile, one row per account, the seven commands and the program's name.
    EXPECT_TRUE(w.shown("menu-profile"));
    for (const char* id :
         {"menu-account:1", "menu-account:2", "menu-account:3", "menu-account-remove:2",
          "menu-settings", "menu-devices", "menu-notifications", "menu-add-account",
          "menu-new-chat", "menu-new-room", "menu-join-room", "menu-footer"}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(w.shown(id));
    }
    EXPECT_GE(w.find("menu-account:1")->height(), 52);
    EXPECT_GE(w.find("menu-settings")->height(), 44);

    // Space on the button is the same as Enter; Escape closes and the button has the keys again.
    w.press(Qt::Key_Escape);
    EXPECT_FALSE(w.window.menu_open());
    EXPECT_FALSE(w.shown("menu-scrim"));
    EXPECT_EQ(QApplication::focusWidget(), w.find("menu-button"));
    w.press(Qt::Key_Space);
    EXPECT_TRUE(w.window.menu_open());

    // Tab leaves the closed drawer's button for the room list's filters; Shift+Tab goes back
    // to the space list when there is one.
    w.press(Qt::Key_Escape);
    w.press(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), w.find("unread-filter"));
    RoomSummary space = testrooms::joined_room(1, "!s:x", "Progetti");
    space.is_space = true;
    apply_room_updated(w.window.navigation().sidebar, space);
    w.window.render();
    ASSERT_TRUE(w.window.room_list().focus_menu_button());
    w.press(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), w.find("spaces-toggle"));
}

TEST(MenuDrawerUiTest, KeysMoveThroughTheAccountsAndSwitch) {
    Window w(1120);
    w.open_by_keys();
    ASSERT_TRUE(w.window.menu_open());
    // Carla cannot be shown: the notice stays under her row and the drawer stays open.
    w.press(Qt::Key_Down);
    w.press(Qt::Key_Down);
    EXPECT_EQ(w.shell().menu.cursor, 2u);
    CaptureStderr();
    w.press(Qt::Key_Return);
    GetCapturedStderr();
    EXPECT_TRUE(w.window.menu_open());
    ASSERT_TRUE(w.shell().menu.notice);
    EXPECT_EQ(w.shell().menu.notice->text, text_sign_in_again);
    EXPECT_EQ(w.shell().active.account_id, 1u);

    // Up to Bob, and Space switches: the drawer closes and Bob's rooms are the window's.
    w.press(Qt::Key_Up);
    CaptureStderr();
    w.press(Qt::Key_Space);
    GetCapturedStderr();
    EXPECT_FALSE(w.window.menu_open());
    EXPECT_EQ(w.shell().active.account_id, 2u);
    ASSERT_EQ(w.window.navigation().sidebar.rooms.size(), 1u);
    EXPECT_EQ(w.window.navigation().sidebar.rooms[0].summary.name, "Cantina");

    // The drawer opens again at the top, with Bob marked as the active account.
    w.open_by_keys();
    EXPECT_EQ(w.shell().menu.cursor, 0u);
    EXPECT_FALSE(w.shell().menu.notice) << "the notice went with the drawer";
    const auto rows = account_rows(w.shell());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[1].active);
    w.open_by_keys();
    EXPECT_FALSE(w.window.menu_open()) << "control+shift+m also closes";
}

TEST(MenuDrawerUiTest, TheRemovalDialogIsCancelledAndConfirmedFromTheKeyboard) {
    Window w(1120);
    w.open_by_keys();
    w.press(Qt::Key_Down); // Bob
    w.press(Qt::Key_Delete);
    ASSERT_TRUE(w.shown("removal-dialog"));
    EXPECT_TRUE(w.shown("removal-layer"));
    EXPECT_EQ(w.find("removal-dialog")->width(), 320);
    EXPECT_TRUE(w.shown("removal-cancel"));
    EXPECT_TRUE(w.shown("removal-confirm"));
    // The other keys are swallowed; Escape cancels and leaves the drawer open.
    w.press(Qt::Key_Down);
    EXPECT_EQ(w.shell().menu.cursor, 1u);
    w.press(Qt::Key_Escape);
    EXPECT_FALSE(w.shown("removal-dialog"));
    EXPECT_TRUE(w.window.menu_open());

    const WorkerFlags bob_flags = *w.shell().background.at(2).worker_flags;
    w.press(Qt::Key_Delete);
    ASSERT_TRUE(w.shown("removal-dialog"));
    w.press(Qt::Key_Return);
    EXPECT_FALSE(w.window.menu_open());
    EXPECT_FALSE(w.shown("removal-dialog"));
    // Bob's worker is told to sign out and stop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return bob_flags.stop.is_set(); }, 5000));
    EXPECT_TRUE(bob_flags.sign_out.is_set());
    EXPECT_FALSE(w.shell().background.contains(2));
    EXPECT_EQ(w.shell().active.account_id, 1u) << "removing a background account never switches";
    ASSERT_EQ(w.shell().removals.size(), 1u);
    EXPECT_EQ(account_rows(w.shell()).size(), 2u) << "Bob's row is gone at once";

    // This test's bus has no keyring: the removal cannot finish, says so once, and Bob's
    // entry, still in the catalog, comes back.
    bob_flags.exited.set();
    CaptureStderr();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            w.window.pump_pass();
            return w.shell().removals.empty();
        },
        10000));
    EXPECT_EQ(GetCapturedStderr(), "Pomeli: account removal did not finish\n");
    EXPECT_EQ(account_rows(w.shell()).size(), 3u);
}

TEST(MenuDrawerUiTest, ARemovalWhoseRowWentIsNotConfirmedByEnter) {
    Window w(1120);
    w.open_by_keys();
    w.press(Qt::Key_Down);
    w.press(Qt::Key_Delete);
    ASSERT_TRUE(w.shown("removal-dialog"));
    // Another instance removed Bob meanwhile; the window learns it from the catalog.
    AccountCatalog catalog = read_account_catalog(w.dirs);
    std::erase_if(catalog.accounts, [](const AccountEntry& e) { return e.id == 2; });
    ASSERT_TRUE(write_account_catalog(catalog, w.dirs));
    w.shell().catalog = catalog;
    w.window.render();
    EXPECT_FALSE(w.shown("removal-dialog"));
    w.press(Qt::Key_Return);
    EXPECT_TRUE(w.shell().removals.empty()) << "nothing was removed without a dialog";
    EXPECT_FALSE(w.shell().menu.pending_removal);
}

TEST(MenuDrawerUiTest, OfflineOnlyTheSettingsEntryAndNoShortcut) {
    Window w(600, false);
    w.open_by_keys();
    EXPECT_FALSE(w.window.menu_open()) << "control+shift+m needs an account";
    ASSERT_TRUE(w.window.room_list().focus_menu_button());
    w.press(Qt::Key_Return);
    ASSERT_TRUE(w.window.menu_open());
    EXPECT_TRUE(w.shown("menu-settings"));
    EXPECT_FALSE(w.shown("menu-profile"));
    EXPECT_FALSE(w.shown("menu-devices"));
    EXPECT_FALSE(w.shown("menu-add-account"));
    EXPECT_TRUE(account_rows(w.shell()).empty());
    // Seven positions all the same; Enter on the first opens the settings page, Escape returns.
    for (int i = 0; i < 7; ++i)
        w.press(Qt::Key_Down);
    EXPECT_EQ(w.shell().menu.cursor, 0u);
    w.press(Qt::Key_Return);
    EXPECT_TRUE(w.window.settings_open());
    w.press(Qt::Key_Escape);
    EXPECT_FALSE(w.window.settings_open());
    EXPECT_TRUE(w.window.menu_open());
}

TEST(MenuDrawerUiTest, PointerPressesStopWhereTheyLand) {
    Window w(1120);
    w.open_by_keys();
    QWidget* panel = w.find("menu-scrim")->findChild<QWidget*>("drawer-panel");
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->x() == 0; }, 2000));
    // "×" arms the removal of its row's account; the row under it does not switch.
    QTest::mouseClick(w.find("menu-account-remove:2"), Qt::LeftButton);
    EXPECT_EQ(w.shell().menu.pending_removal, std::optional<AccountId>(2));
    EXPECT_EQ(w.shell().active.account_id, 1u);
    ASSERT_TRUE(w.shown("removal-dialog"));
    // A press inside the dialog stays there; one outside it cancels.
    QTest::mouseClick(w.find("removal-dialog"), Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_TRUE(w.shell().menu.pending_removal);
    QTest::mouseClick(w.find("removal-layer"), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(w.shell().menu.pending_removal);
    EXPECT_TRUE(w.window.menu_open());
    // A press in the sheet's empty part keeps the drawer; one on the scrim closes it.
    QTest::mouseClick(w.find("menu-profile"), Qt::LeftButton);
    EXPECT_TRUE(w.window.menu_open());
    QTest::mouseClick(w.find("menu-scrim"), Qt::LeftButton, {}, QPoint(600, 300));
    EXPECT_FALSE(w.window.menu_open());
}

TEST(MenuDrawerUiTest, TheProfileShowsTheUsersPictureOnceTheStoreHasIt) {
    Window w(1120);
    const std::string avatar = "mxc://example.org/anna";
    w.shell().active.identity->avatar_url = avatar;
    w.open_by_keys();
    ASSERT_TRUE(w.shown("menu-profile"));
    // The centre of the 56 px disc beside the left padding.
    const QPoint centre(16 + 28, 40);
    const QColor green(0, 200, 0);
    EXPECT_NE(w.find("menu-profile")->grab().toImage().pixelColor(centre), green)
        << "initials while the picture is not there";

    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 4; ++i)
        pixels.insert(pixels.end(), {0, 200, 0, 255});
    w.shell().avatars.ready.emplace(avatar, rgba_picture(2, 2, std::move(pixels)));
    w.window.render();
    const QImage profile = w.find("menu-profile")->grab().toImage();
    EXPECT_EQ(profile.pixelColor(centre), green);
    EXPECT_NE(profile.pixelColor(16 + 1, 40 - 27), green) << "the picture is cut to a disc";
}

TEST(MenuDrawerUiTest, TheSettingsPageSpansTheSheetFromItsFirstOpening) {
    // The page is laid out inside the hidden sheet first, where its scroll area has not taken
    // its width yet; once shown its rows must span the sheet.
    Window w(1120);
    QTest::mouseClick(w.find("rail-menu"), Qt::LeftButton);
    ASSERT_TRUE(w.window.menu_open());
    QApplication::processEvents();
    QTest::mouseClick(w.find("menu-settings"), Qt::LeftButton);
    QApplication::processEvents();
    const QWidget* row = w.find("settings-debug");
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(row->isVisible());
    EXPECT_GT(row->width(), w.find("menu-drawer")->width() * 3 / 4);
}

TEST(MenuDrawerUiTest, TheFirstOpeningDrawsEveryLabelWhole) {
    // The sheet's body is laid out while it is still hidden; its labels must be drawn at the
    // width the shown sheet gives them, not at the width of a list that was never laid out.
    Window w(1120);
    QTest::mouseClick(w.find("rail-menu"), Qt::LeftButton);
    ASSERT_TRUE(w.window.menu_open());
    QApplication::processEvents();
    // An account row draws its initials, its label and the user ID the label hides.
    struct Case {
        const char* id;
        QString drawn;
    };
    const Case cases[] = {
        {"menu-account:1", "an@anna:example.org"},
        {"menu-account:2", "BoBob@bob:example.org"},
        {"menu-account:3", "ca@carla:example.org"},
        {"menu-settings", "Impostazioni"},
        {"menu-devices", "Dispositivi"},
        {"menu-notifications", "Notifiche"},
        {"menu-add-account", "Aggiungi account"},
        {"menu-new-chat", "Nuova chat"},
        {"menu-new-room", "Nuova stanza"},
        {"menu-join-room", "Unisciti"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(w.shown(c.id));
        EXPECT_EQ(testwidgets::drawn_text(w.find(c.id)).toStdString(), c.drawn.toStdString());
    }
}

TEST(MenuDrawerUiTest, TheSlideMovesThePanelFromHiddenToRest) {
    struct Case {
        int elapsed_ms;
        int offset;
    };
    constexpr Case cases[] = {{0, -280}, {70, -140}, {140, 0}, {500, 0}, {-5, -280}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsed_ms);
        EXPECT_EQ(drawer_offset(c.elapsed_ms), c.offset);
    }
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    // The drawer's files live in a scratch place, and no removal reaches a real keyring: the
    // test's bus leads nowhere.
    static pomeli::testing::TempDir home;
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
