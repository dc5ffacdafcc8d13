// Screenshots of the whole window with two accounts signed in, written to $POMELI_SCREENSHOT_DIR
// for a person to look at: the rail, the room list, the chat column with the room information
// opener, the room details and a thread, wide and narrow, light and night, and the menu drawer
// listing both accounts.
#include "dezazo-rurodir/src/app/catalog_file.hpp"
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/room_details_actions.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"

#include "dezazo-rurodir/tests/support/room_summaries.hpp"
#include "dezazo-rurodir/tests/support/screenshots.hpp"
#include "dezazo-rurodir/tests/support/shown_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "testing/temp_dir.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace pomeli {
namespace {

// The ids tie the fixture together: they key the rooms, the catalog entries and the background
// account, and anna is the active one.
constexpr AccountId anna = 1;
constexpr AccountId bob = 2;
// 14 March 2026, 09:00 UTC.
constexpr std::uint64_t morning_ms = 1773478800000;

AccountEntry entry(AccountId id, std::string dir, std::string user_id, std::string label) {
    return AccountEntry{.label = std::move(label),
                        .dir = std::move(dir),
                        .user_id = std::move(user_id),
                        .homeserver = std::nullopt,
                        .id = id};
}

// Builds a history row placed by minutes after 09:00 UTC: minute 2 gives 1773478800000 + 120000
// ms, which is 09:02. The sender has no avatar or other third profile field, and own marks the
// active user's messages.
engine::HistoryRow message(std::string id, std::uint64_t minute, std::string sender,
                           std::string name, std::string text, bool own = false) {
    engine::HistoryRow row;
    row.event_id = std::move(id);
    row.text = std::move(text);
    row.timestamp_ms = morning_ms + minute * 60'000;
    row.sender = engine::MemberProfile{std::move(sender), std::move(name), std::nullopt};
    row.is_own = own;
    return row;
}

// Builds the state the window starts from: anna active with a space and three rooms, bob in the
// background, the catalog on disk, and one room open with messages, members and a thread. The
// directories must already be usable, because the catalog is written here.
Shell two_accounts(const ProfileDirs& dirs) {
    Shell shell;
    shell.nav = new_account_navigation(anna);
    shell.active.account_id = anna;
    shell.active.sync_state = engine::SyncState::connected;
    shell.active.identity = SessionIdentity{"@anna.rossi:example.org", "Anna Rossi"};
    shell.dirs = dirs;
    RoomSummary space = testrooms::joined_room(anna, "!progetti:x", "Progetti", 8);
    space.is_space = true;
    // The space refers to its children by room id, and those rooms are added just below.
    // "Famiglia" is not listed, so the sidebar also has a room outside the space.
    space.space_children = {"!gita:x", "!orto:x"};
    apply_room_updated(shell.nav.sidebar, space);
    RoomSummary gita = testrooms::joined_room(anna, "!gita:x", "Gita al lago", 6);
    gita.topic = "Domenica 14: partenza alle 8 dalla stazione, pranzo al sacco.";
    gita.preview = "Bruno: Io ci sono!";
    apply_room_updated(shell.nav.sidebar, gita);
    RoomSummary orto = testrooms::joined_room(anna, "!orto:x", "Orto condiviso", 4);
    orto.unread_count = 3;
    orto.preview = "Carla: pomodori pronti";
    apply_room_updated(shell.nav.sidebar, orto);
    apply_room_updated(shell.nav.sidebar, testrooms::joined_room(anna, "!fam:x", "Famiglia", 5));

    // The second account keeps a sidebar of its own. Its room goes there and not into the shell's
    // navigation, which belongs to the active account.
    AccountState second = new_account_state(bob, {}, engine::new_worker_link());
    second.sync_state = engine::SyncState::connected;
    RoomSummary cantiere = testrooms::joined_room(bob, "!cantiere:y", "Cantiere", 12);
    cantiere.unread_count = 7;
    apply_room_updated(second.sidebar, cantiere);
    shell.background.emplace(bob, std::move(second));

    AccountCatalog catalog;
    catalog.accounts = {entry(anna, "profile", "@anna.rossi:example.org", "Anna Rossi"),
                        entry(bob, "accounts/2", "@bob:lavoro.example", "Bob")};
    // One above the highest id in use, so that the next account would not collide with bob.
    catalog.next_id = 3;
    // The same catalog goes to disk and into the shell, so both sources name the same two
    // accounts. EXPECT is used because ASSERT returns without a value and cannot stand in a
    // function that returns a Shell.
    EXPECT_TRUE(write_account_catalog(catalog, dirs));
    shell.catalog = catalog;

    // The order matters: the room is selected, then opened, and sync_timeline then works from the
    // open room. The page below needs the timeline that results.
    EXPECT_TRUE(select_room(shell.nav.sidebar, RoomKey{"!gita:x", anna}));
    open_selected_room(shell.nav);
    sync_timeline(shell);
    if (shell.timeline) {
        auto root = message("$root", 2, "@anna.rossi:example.org", "Anna Rossi",
                            "Chi viene alla gita di domenica?", true);
        root.thread = engine::ThreadInfo{};
        // Matches the two rows of the thread panel below, so the count at the root message and the
        // opened thread agree.
        root.thread->replies = 2;
        timeline_apply_page(
            *shell.timeline,
            {message("$1", 0, "@carla:example.org", "Carla Bianchi",
                     "Buongiorno! Il meteo dice sole per domenica."),
             root, message("$3", 5, "@bruno:example.org", "Bruno", "Porto io la torta di mele."),
             message("$4", 9, "@carla:example.org", "Carla Bianchi",
                     "Ci vediamo alle 8 davanti alla biglietteria.")});
    }
    shell.members = {RoomMember{"@anna.rossi:example.org", "Anna Rossi", std::nullopt},
                     RoomMember{"@bruno:example.org", "Bruno", std::nullopt},
                     RoomMember{"@carla:example.org", "Carla Bianchi", std::nullopt}};
    // Members are stored apart from the room they belong to, so the key is set along with them.
    shell.members_room = shell.nav.open_room;

    ThreadPanel panel;
    panel.room = shell.nav.open_room;
    panel.thread_root = "$root";
    // The panel holds ready-made text, not history rows: the time repeats minute 2 of the root
    // message, and the shared "$root" id links the two.
    panel.root = {"Tu", "Chi viene alla gita di domenica?", "09:02", "$root"};
    panel.rows = {{"Bruno", "Io ci sono!", "09:04", "$t1"},
                  {"Carla Bianchi", "Anch'io, se c'è posto in macchina.", "09:07", "$t2"}};
    shell.thread_panel = panel;
    return shell;
}

// The profile's directories exist before the window that reads them.
struct ShotDirs {
    // Must stay above dirs, whose initializer builds its paths from temp; members are initialised
    // in declaration order.
    testing::TempDir temp;
    ProfileDirs dirs{temp / "config", temp / "data", temp / "cache"};
};

// Base order carries the lifetimes. ShotDirs is built first, so dirs exists when two_accounts
// writes the catalog, and it is destroyed last, so the temporary directory outlives the window.
struct Shot : ShotDirs, testwidgets::ShownWindow {
    explicit Shot(int width) : ShownWindow(two_accounts(dirs), width) {}
    void shoot(int width, const QString& name) {
        // The height is fixed at 760, which the file names repeat. The callback lets shoot settle
        // the window before it is captured.
        testshots::shoot(window, width, 760, name, [&] { settle(); });
    }
};

TEST(ComposedWindowScreenshot, WideWithTheDetailsAndAThreadLightAndNight) {
    Shot s(1120);
    // The thread panel is already set by two_accounts, so opening the details is enough to show
    // both side panels.
    set_details_open(s.window.shell(), true);
    s.shoot(1120, "composed-wide-1120x760.png");
    s.window.set_theme(Theme::night);
    s.shoot(1120, "composed-wide-night-1120x760.png");
    // Without the side panels the room information opener shows in the chat header.
    set_details_open(s.window.shell(), false);
    s.window.shell().thread_panel.reset();
    s.window.set_theme(Theme::light);
    s.shoot(1120, "composed-wide-opener-1120x760.png");
    // Tab from the room list puts the keyboard on the opener, which rings itself in the accent.
    s.window.room_list().focus_rooms();
    // The key goes to whichever widget took the focus from focus_rooms, so the opener is reached
    // by real tab order and not focused directly.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    s.shoot(1120, "composed-wide-opener-focused-1120x760.png");
}

TEST(ComposedWindowScreenshot, NarrowListChatAndThreadLightAndNight) {
    Shot s(600);
    // Without the thread the narrow window can show the list, and then the chat once chat_open is
    // set.
    s.window.shell().thread_panel.reset();
    s.shoot(600, "composed-narrow-list-600x760.png");
    s.window.navigation().chat_open = true;
    s.shoot(600, "composed-narrow-chat-600x760.png");
    s.window.set_theme(Theme::night);
    s.shoot(600, "composed-narrow-chat-night-600x760.png");
    // The first shell has dropped its thread, so a second fixture with its own directories
    // supplies one for the last picture.
    Shot t(600);
    t.window.navigation().chat_open = true;
    t.shoot(600, "composed-narrow-thread-600x760.png");
}

TEST(ComposedWindowScreenshot, TheMenuDrawerListsBothAccounts) {
    Shot s(1120);
    s.window.toggle_menu();
    QWidget* panel =
        s.window.findChild<QWidget*>("menu-scrim")->findChild<QWidget*>("drawer-panel");
    ASSERT_TRUE(panel);
    // The drawer counts as open once its left edge reaches 0. Waiting up to two seconds keeps a
    // half-opened panel out of the picture.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->x() == 0; }, 2000));
    s.shoot(1120, "composed-menu-two-accounts-1120x760.png");
    s.window.set_theme(Theme::night);
    s.shoot(1120, "composed-menu-two-accounts-night-1120x760.png");
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
