// Several accounts on one shell, over real channels and scratch directories: the menu's rows,
// switches accepted and refused, what the account left behind takes along, removals that move
// off the active account, and a sign-in whose catalog write fails and is tried again.
#include "dezazo-rurodir/src/app/account_switch.hpp"

#include "dezazo-rurodir/src/app/catalog_file.hpp"
#include "dezazo-rurodir/src/app/shell.hpp"
#include "dezazo-rurodir/tests/support/room_summaries.hpp"

#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

namespace pomeli {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The worker's end of an account's command channel.
engine::ChannelReceiver<engine::Command> attach_commands(engine::WorkerLink& link) {
    auto [commands_tx, commands_rx] = engine::make_channel<engine::Command>(8);
    auto [results_tx, results_rx] = engine::make_channel<engine::CommandResult>(8);
    link.commands.emplace(engine::CommandPair{std::move(commands_tx), std::move(results_rx)});
    return std::move(commands_rx);
}

AccountEntry entry(AccountId id, std::string dir, std::optional<std::string> user_id,
                   std::string label = {}) {
    return AccountEntry{.label = std::move(label),
                        .dir = std::move(dir),
                        .user_id = std::move(user_id),
                        .homeserver = std::nullopt,
                        .id = id};
}

AccountState background_account(AccountId id, engine::SyncState sync) {
    AccountState state = new_account_state(id, {}, engine::new_worker_link());
    state.sync_state = sync;
    return state;
}

// A signed-in shell: account 1 active with room "!a", accounts 3 and 5 in the background.
struct Accounts {
    Accounts() {
        shell.nav = new_account_navigation(1);
        shell.active.account_id = 1;
        shell.active_catalog_id = 1;
        apply_room_updated(shell.nav.sidebar, testrooms::joined_room(1, "!a:x", "Orto"));
        select_room(shell.nav.sidebar, RoomKey{"!a:x", 1});
        open_selected_room(shell.nav);
        shell.catalog.accounts = {entry(1, "profile", "@anna:x"), entry(2, "accounts/2", {}),
                                  entry(3, "accounts/3", "@bob:x", "Bob"),
                                  entry(5, "accounts/5", "@carla:x")};
        shell.catalog.next_id = 6;
        AccountState bob = background_account(3, engine::SyncState::connected);
        auto room = testrooms::joined_room(3, "!b:x", "Cantina");
        room.unread_count = 7;
        room.highlight_count = 1;
        apply_room_updated(bob.sidebar, room);
        shell.background.emplace(3, std::move(bob));
        shell.background.emplace(5, background_account(5, engine::SyncState::unlock_failed));
    }
    Shell shell;
};

TEST(AccountSwitchTest, RowsFollowTheCatalogWithTheirTotalsAndTheActiveMarker) {
    Accounts a;
    a.shell.catalog.accounts.push_back(entry(7, "accounts/7", "@anna:x", "Anna again"));
    const auto rows = account_rows(a.shell);
    ASSERT_EQ(rows.size(), 4u) << "the entry without a user ID is never listed";
    EXPECT_EQ(rows[0].label, "@anna:x");
    EXPECT_EQ(rows[0].initials, "an");
    EXPECT_TRUE(rows[0].active);
    EXPECT_EQ(rows[1].label, "Bob");
    EXPECT_EQ(rows[1].initials, "Bo");
    EXPECT_EQ(rows[1].unread, 7u);
    EXPECT_EQ(rows[1].highlight, 1u);
    EXPECT_FALSE(rows[1].active);
    EXPECT_EQ(rows[2].unread, 0u) << "an account without rooms counts nothing";
    EXPECT_TRUE(rows[3].active) << "every entry of the active user is marked";

    // An account being removed leaves the list at once.
    a.shell.removals.push_back(PendingRemoval{std::make_shared<RemovalResult>(), 3, false});
    EXPECT_EQ(account_rows(a.shell).size(), 3u);
    // The offline demonstration lists nobody.
    a.shell.nav.has_account = false;
    EXPECT_TRUE(account_rows(a.shell).empty());
}

TEST(AccountSwitchTest, RefusedSwitchesLeaveANoticeAndADiagnosticLine) {
    struct Case {
        AccountId target;
        std::string_view notice;
        std::string_view line;
    };
    constexpr Case cases[] = {
        {4, text_not_available,
         "pomeli: switch to AccountId(4): shown=Some(AccountId(1)) parked=false "
         "refused=Some(\"Non disponibile\")\n"},
        {5, text_sign_in_again,
         "pomeli: switch to AccountId(5): shown=Some(AccountId(1)) parked=true "
         "refused=Some(\"Accedi di nuovo\")\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Accounts a;
        set_menu_open(a.shell, true);
        CaptureStderr();
        EXPECT_EQ(switch_account(a.shell, c.target), SwitchOutcome::refused);
        EXPECT_EQ(GetCapturedStderr(), c.line);
        ASSERT_TRUE(a.shell.menu.notice);
        EXPECT_EQ(a.shell.menu.notice->account, c.target);
        EXPECT_EQ(a.shell.menu.notice->text, c.notice);
        EXPECT_TRUE(a.shell.menu.open) << "the drawer stays open";
        EXPECT_EQ(a.shell.active.account_id, 1u);
        EXPECT_EQ(a.shell.nav.sidebar.rooms.size(), 1u);
    }
    // The active account itself: the drawer closes, nothing is printed.
    Accounts a;
    set_menu_open(a.shell, true);
    CaptureStderr();
    EXPECT_EQ(switch_account(a.shell, 1), SwitchOutcome::same);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(a.shell.menu.open);
}

TEST(AccountSwitchTest, ASwitchSwapsTheAccountsAndAnswersTheLeftBehindCommandLocally) {
    Accounts a;
    auto anna_commands = attach_commands(a.shell.active.link);
    auto bob_commands = attach_commands(a.shell.background.at(3).link);
    a.shell.active.pending_command = engine::command::LeaveRoom{RoomKey{"!a:x", 1}};
    a.shell.nav.details_open = true;
    // Anna's groups, whose busy editor would wait for an answer that now never comes.
    a.shell.groups_editor =
        GroupsEditor{.group = "u.Casa", .new_groups = {}, .busy = true, .failed = false};
    // And an edit of one of her rooms, saving.
    RoomEditState editing;
    editing.room = RoomKey{"!a:x", 1};
    editing.busy = true;
    a.shell.room_edit.dialog = editing;
    a.shell.nav.sidebar.query = "or";
    set_menu_open(a.shell, true);

    CaptureStderr();
    EXPECT_EQ(switch_account(a.shell, 3), SwitchOutcome::switched);
    EXPECT_EQ(GetCapturedStderr(), "pomeli: switch to AccountId(3): shown=Some(AccountId(1)) "
                                   "parked=true refused=None\n");
    EXPECT_FALSE(a.shell.menu.open);
    EXPECT_EQ(a.shell.active.account_id, 3u);
    EXPECT_EQ(a.shell.active_catalog_id, std::optional<std::uint64_t>(3));
    ASSERT_EQ(a.shell.nav.sidebar.rooms.size(), 1u);
    EXPECT_EQ(a.shell.nav.sidebar.rooms[0].summary.room_id, "!b:x");
    EXPECT_EQ(a.shell.nav.open_room.account_id, 3u);
    EXPECT_FALSE(a.shell.nav.details_open) << "every panel closes";
    EXPECT_FALSE(a.shell.groups_editor) << "and every dialog";
    EXPECT_FALSE(a.shell.room_edit.dialog);
    EXPECT_FALSE(a.shell.active.pending_command);

    // Nothing of Anna's went down Bob's channel (or Anna's: her channel is hers to keep); Bob's
    // opened room asks for its own members.
    pomeli::flush_commands(a.shell.nav, a.shell.active);
    while (auto command = bob_commands.try_recv()) {
        const auto* members = std::get_if<engine::command::FetchMembers>(&*command);
        ASSERT_TRUE(members);
        EXPECT_EQ(members->room, (RoomKey{"!b:x", 3}));
    }
    EXPECT_FALSE(anna_commands.try_recv());
    // Anna's account is parked with her rooms, the search cleared, and the leave answered.
    ASSERT_TRUE(a.shell.background.contains(1));
    const AccountState& anna = a.shell.background.at(1);
    EXPECT_EQ(anna.sidebar.query, "");
    ASSERT_EQ(anna.sidebar.rooms.size(), 1u);
    ASSERT_TRUE(anna.sidebar.room_notice);
    EXPECT_EQ(anna.sidebar.room_notice->key, (RoomKey{"!a:x", 1}));
    EXPECT_TRUE(anna.link.commands) << "her worker keeps running in the background";

    // And back: Anna's rooms return, Bob's are parked.
    CaptureStderr();
    EXPECT_EQ(switch_account(a.shell, 1), SwitchOutcome::switched);
    GetCapturedStderr();
    EXPECT_EQ(a.shell.nav.sidebar.rooms[0].summary.room_id, "!a:x");
    EXPECT_TRUE(a.shell.background.contains(3));
}

// Removal threads here end at once: the catalog on disk does not know the accounts, so no
// keyring or file is ever touched.
struct RemovalDirs {
    RemovalDirs() : dirs{temp / "config", temp / "data", temp / "cache"} {}
    testing::TempDir temp;
    ProfileDirs dirs;
};

TEST(AccountSwitchTest, RemovalsMoveOffTheActiveAccountOnlyWhenTheyMust) {
    struct Case {
        std::string_view name;
        AccountId removed;
        bool bob_usable;
        AccountId active_after;
        bool last_account;
    };
    constexpr Case cases[] = {
        {"a background account never switches", 3, true, 1, false},
        {"the active account gives way to a usable one", 1, true, 3, false},
        {"with nobody usable left it is the last account", 1, false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemovalDirs r;
        Accounts a;
        if (!c.bob_usable)
            a.shell.background.at(3).session_ended = true;
        const WorkerFlags removed_flags;
        AccountState& removed = c.removed == 1 ? a.shell.active : a.shell.background.at(c.removed);
        removed.worker_flags = removed_flags;
        // The worker's end of the account's session events: a worker that finds the window
        // gone ends its session, signing out only if it was told to by then.
        auto [events_tx, events_rx] =
            engine::make_channel<engine::worker_channel::SessionEvents::Message>(8);
        removed.link.events.emplace(std::move(events_rx));
        std::optional<bool> window_still_there;
        const auto told = removed_flags.sign_out.watch(
            [&, &events_tx = events_tx] { window_still_there = !events_tx.is_closed(); });
        set_menu_open(a.shell, true);
        // Known only now, so opening the drawer kept the catalog copy above.
        a.shell.dirs = r.dirs;
        a.shell.menu.pending_removal = c.removed;

        CaptureStderr();
        EXPECT_TRUE(remove_account(a.shell));
        EXPECT_FALSE(a.shell.menu.open);
        EXPECT_FALSE(a.shell.menu.pending_removal);
        EXPECT_EQ(a.shell.active.account_id, c.active_after);
        EXPECT_EQ(a.shell.background.contains(c.removed), false)
            << "the removed account's state goes";
        ASSERT_EQ(a.shell.removals.size(), 1u);
        EXPECT_EQ(a.shell.removals[0].account, c.removed);
        EXPECT_EQ(a.shell.removals[0].last_account, c.last_account);
        // The thread tells the account's worker to sign out and stop.
        for (int i = 0; i < 1000 && !removed_flags.stop.is_set(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(removed_flags.sign_out.is_set());
        EXPECT_TRUE(removed_flags.stop.is_set());
        EXPECT_EQ(window_still_there, true) << "told to sign out only after losing the window";
        EXPECT_EQ(account_rows(a.shell).size(), 2u);
        removed_flags.exited.set();
        // It fails (the catalog on disk does not know the account) and is reported once.
        while (a.shell.removals[0].result->state() == RemovalState::running)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(reap_account_removals(a.shell));
        EXPECT_TRUE(a.shell.removals.empty());
        EXPECT_NE(GetCapturedStderr().find("Pomeli: account removal did not finish\n"),
                  std::string::npos);
    }
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AccountSwitchTest, AddingAnAccountStartsTheProgramOnTheNextProfileDirectory) {
    struct Case {
        std::string_view name;
        bool executable;
        std::optional<std::string> trust_root;
        bool damaged_catalog;
        bool started;
    };
    const Case cases[] = {
        {"without a trust root: only the directory", true, std::nullopt, false, true},
        {"with one: the same --ca-file", true, "/roots/ca.pem", false, true},
        {"no executable known", false, std::nullopt, false, false},
        {"a damaged catalog", true, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemovalDirs r;
        Accounts a;
        a.shell.dirs = r.dirs;
        a.shell.active.profile_location = {(r.dirs.data / "profile").string(), c.trust_root};
        AccountCatalog catalog = a.shell.catalog;
        ASSERT_TRUE(write_account_catalog(catalog, r.dirs));
        if (c.damaged_catalog)
            std::ofstream(r.dirs.config / "accounts.json") << "{";
        // A stand-in for the program that notes how it was started.
        const auto stand_in = r.temp / "pomeli";
        std::ofstream(stand_in) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";
        std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
        if (c.executable)
            a.shell.executable = stand_in;

        EXPECT_EQ(launch_add_account(a.shell), c.started);
        const auto args = r.temp / "pomeli.args";
        if (!c.started) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(std::filesystem::exists(args));
            continue;
        }
        for (int i = 0; i < 400 && !read_text(args).ends_with('\n'); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string want = "--signin\n" + (r.dirs.data / "accounts" / "6").string() + "\n";
        if (c.trust_root)
            want += "--ca-file\n" + *c.trust_root + "\n";
        EXPECT_EQ(read_text(args), want);
        EXPECT_TRUE(std::filesystem::is_directory(r.dirs.data / "accounts" / "6"));
        EXPECT_EQ(read_account_catalog(r.dirs).accounts.size(), 4u)
            << "the child registers its account itself";
    }
}

TEST(AccountSwitchTest, AStaleArmedRemovalIsDroppedNotConfirmed) {
    Accounts a;
    set_menu_open(a.shell, true);
    a.shell.menu.pending_removal = 3;
    EXPECT_FALSE(drop_stale_removal(a.shell));
    // Bob's row goes (a removal elsewhere dropped his entry from the catalog).
    std::erase_if(a.shell.catalog.accounts, [](const AccountEntry& e) { return e.id == 3; });
    EXPECT_TRUE(drop_stale_removal(a.shell));
    EXPECT_FALSE(a.shell.menu.pending_removal);
    EXPECT_FALSE(remove_account(a.shell)) << "nothing is left to confirm";
    EXPECT_TRUE(a.shell.removals.empty());
}

TEST(AccountSwitchTest, ASignInWhoseCatalogWriteFailsIsReportedAndTriedAgain) {
    RemovalDirs r;
    // A file where the configuration directory should be: every write fails.
    std::filesystem::create_directories(r.dirs.data / "profile");
    std::ofstream(r.dirs.config) << "in the way";
    Shell shell;
    shell.nav = new_account_navigation(1);
    shell.dirs = r.dirs;
    shell.active.profile_location.profile_root = (r.dirs.data / "profile").string();

    CaptureStderr();
    complete_signin(shell, std::string("@anna:x"));
    register_signed_in_account(shell); // too soon: no second attempt, no second line
    const std::string first = GetCapturedStderr();
    EXPECT_EQ(first.rfind("Pomeli: cannot save the account list: ", 0), 0u) << first;
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
    ASSERT_TRUE(shell.registration);
    EXPECT_FALSE(shell.active_catalog_id);

    // The way clears; the next attempt writes the entry.
    std::filesystem::remove(r.dirs.config);
    shell.registration->next_try = {};
    CaptureStderr();
    register_signed_in_account(shell);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(shell.registration);
    const AccountCatalog catalog = read_account_catalog(r.dirs);
    ASSERT_EQ(catalog.accounts.size(), 1u);
    EXPECT_EQ(catalog.accounts[0].user_id, std::optional<std::string>("@anna:x"));
    EXPECT_EQ(shell.active_catalog_id, std::optional(catalog.accounts[0].id));
    EXPECT_EQ(shell.catalog.accounts.size(), 1u);
}

// A row shows the account's label, so two accounts are told apart by their names: the display
// name each session reports becomes its entry's label, unless the entry has one already. The
// user ID is the server's spelling of it, whatever letter case the sign-in was typed in.
TEST(AccountSwitchTest, AnEmptyLabelTakesTheDisplayNameTheSessionReports) {
    RemovalDirs r;
    AccountCatalog catalog;
    catalog.accounts = {entry(1, "profile", "@AnNa:x"), entry(3, "accounts/3", "@bob:x"),
                        entry(5, "accounts/5", "@carla:x", "Carla"),
                        entry(7, "accounts/7", "@dario:x")};
    catalog.next_id = 8;
    ASSERT_TRUE(write_account_catalog(catalog, r.dirs));
    Shell shell;
    shell.nav = new_account_navigation(1);
    shell.dirs = r.dirs;
    shell.catalog = catalog;
    shell.active.account_id = 1;
    shell.active.identity = SessionIdentity{"@anna:x", "Anna Rossi"};
    for (const AccountId id : {3, 5, 7})
        shell.background.emplace(id, background_account(id, engine::SyncState::connected));
    shell.background.at(3).identity = SessionIdentity{"@bob:x", "Bob"};
    shell.background.at(5).identity = SessionIdentity{"@carla:x", "Carla Bianchi"};
    shell.background.at(7).identity = SessionIdentity{"@dario:x", std::nullopt};

    (void)pump_pass(shell, {});

    struct Want {
        AccountId id;
        std::string_view label;
        std::string_view user_id;
    };
    const Want wants[] = {{1, "Anna Rossi", "@anna:x"},
                          {3, "Bob", "@bob:x"},
                          {5, "Carla", "@carla:x"},
                          {7, "", "@dario:x"}};
    for (const AccountCatalog& seen : {read_account_catalog(r.dirs), shell.catalog}) {
        for (const Want& want : wants) {
            SCOPED_TRACE(want.id);
            const auto it = std::ranges::find(seen.accounts, want.id, &AccountEntry::id);
            ASSERT_NE(it, seen.accounts.end());
            EXPECT_EQ(it->label, want.label);
            EXPECT_EQ(it->user_id, std::optional<std::string>(want.user_id));
        }
    }
}

} // namespace
} // namespace pomeli
