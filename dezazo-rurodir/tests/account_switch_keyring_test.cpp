// Two accounts signed in on the fixture homeserver, both workers running at once, and the
// window swapping them from the menu drawer's keys; adding a third through the program's own
// executable (here a stand-in that notes its arguments); removing one, which leaves the other
// running and its files untouched.

// First: glib names a member `signals`, which Qt's headers make a keyword.
#include "zidaru-zozado/tests/support/keyring_probe.hpp"

#include "dezazo-rurodir/src/app/account_bootstrap.hpp"
#include "dezazo-rurodir/src/app/catalog_file.hpp"
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/settings/preference_file.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "zidaru-zozado/src/session/start_session.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "testing/homeserver/homeserver_rooms.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pomeli {
namespace {

namespace fs = std::filesystem;
using engine::test::SignInHarness;
using engine::test::ViewSide;

constexpr int wait_ms = 60'000;
constexpr std::string_view bob_password = "another horse battery staple";

// Signs the user in on `root` with the keyring protecting the store, as the sign-in view would,
// and lets the session go so that a worker can reopen it.
void sign_in(SignInHarness& h, const fs::path& root, const std::string& user_id,
             std::string_view password) {
    auto [link, params] = engine::backend_launch_state(
        root, h.trust_root(), std::make_shared<const engine::KeyringKeySource>());
    auto result =
        h.engine.start(engine::start_account_session(std::move(params), h.engine.runtime()));
    ViewSide view(h.engine, std::move(link));
    ASSERT_TRUE(view.next_event());
    ASSERT_TRUE(view.send(engine::signin_request::SignInWithKeyring{
        h.homeserver(), user_id, mx::SecretBuffer::copy_of(password)}));
    ASSERT_TRUE(view.next_event()); // signed in
    ASSERT_TRUE(view.next_event()); // the recovery step opens
    ASSERT_TRUE(view.send(engine::signin_request::FinishRecovery{}));
    ASSERT_TRUE(view.next_event()); // recovery finished
    ASSERT_TRUE(h.engine.pump_until([&] { return result->has_value(); }));
    ASSERT_TRUE(**result);
    result.reset();
}

void create_room(SignInHarness& h, const std::string& user_id, std::string name) {
    h.server.with_state([&](testing::HomeserverState& state) {
        ASSERT_TRUE(testing::create_room(
            state, testing::RoomSpec{.creator = user_id, .name = std::move(name)}));
    });
}

bool has_room(const Sidebar& sidebar, std::string_view name) {
    return std::ranges::any_of(sidebar.rooms,
                               [&](const RoomEntry& e) { return e.summary.name == name; });
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class AccountSwitching : public ::testing::Test {
  protected:
    AccountSwitching() : dirs(*profile_dirs()) {
        bob = h.server.register_user("bob", bob_password);
        for (const auto& dir : {dirs.data / "profile", dirs.data / "accounts" / "2", dirs.config})
            EXPECT_TRUE(make_private_dirs(dir));
        sign_in(h, dirs.data / "profile", h.user_id, engine::test::user_password);
        sign_in(h, dirs.data / "accounts" / "2", bob, bob_password);
        create_room(h, h.user_id, "Orto");
        create_room(h, bob, "Cantina");
        AccountCatalog catalog;
        catalog.accounts = {
            AccountEntry{"", "profile", h.user_id, std::nullopt, 1},
            AccountEntry{"Bob", "accounts/2", bob, std::nullopt, 2},
        };
        catalog.next_id = 3;
        EXPECT_TRUE(write_account_catalog(catalog, dirs));
        // A stand-in for the program: it notes how it was started.
        executable = h.temp / "pomeli-stand-in";
        pomeli::testing::write_file(executable, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n",
                                    0700);
    }

    // The program directories are the launcher's, shared by the tests of this program.
    ~AccountSwitching() override {
        for (auto& handle : started.handles)
            (void)engine::stop_worker(std::move(handle));
        for (const auto& root : {dirs.data / "profile", dirs.data / "accounts" / "2"})
            (void)engine::delete_keyring_items(root / "account-1");
        for (const auto& dir : {dirs.config, dirs.data, dirs.cache})
            fs::remove_all(dir);
    }

    // Both accounts reopened by their workers as the program's start does; Anna in front.
    ShellLaunch launch() {
        started = bootstrap_accounts(CommandLineTarget{h.temp / "elsewhere", h.server.ca_file()});
        EXPECT_EQ(started.accounts.size(), 2u);
        ShellLaunch launch;
        for (auto& account : started.accounts) {
            if (account.id != 1) {
                launch.background.emplace(account.id, std::move(account.state));
                continue;
            }
            launch.link = std::exchange(account.state.link, engine::new_worker_link());
            launch.worker_flags = account.state.worker_flags;
            launch.profile_location = account.state.profile_location;
        }
        launch.active_catalog_id = 1;
        launch.account_id = 1;
        launch.has_account = true;
        launch.executable = executable;
        return launch;
    }

    SignInHarness h;
    ProfileDirs dirs;
    std::string bob;
    fs::path executable;
    BootstrapResult started;
};

struct Window {
    explicit Window(ShellLaunch launch) : window(std::move(launch)) {
        window.resize(1120, 760);
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* target = QApplication::focusWidget();
        QTest::keyClick(target ? target : &window, key, modifiers);
    }
    void open_menu_at(std::size_t position) {
        press(Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_TRUE(window.menu_open());
        for (std::size_t i = 0; i < position; ++i)
            press(Qt::Key_Down);
    }
    Sidebar& rooms() { return window.navigation().sidebar; }
    // A worker that could not reopen its account tells the window so; waiting on its rooms
    // would then only run into the time limit.
    bool unlock_failed() {
        if (window.active_account().sync_state == engine::SyncState::unlock_failed)
            return true;
        return std::ranges::any_of(window.background(), [](const auto& entry) {
            return entry.second.sync_state == engine::SyncState::unlock_failed;
        });
    }
    // Both accounts' first rooms: Anna's in front, Bob's kept in the background.
    bool both_started() {
        return has_room(rooms(), "Orto") && window.background().contains(2) &&
               has_room(window.background().at(2).sidebar, "Cantina");
    }
    MainWindow window;
};

TEST_F(AccountSwitching, TwoRunningAccountsSwapInTheWindowAndAThirdIsAdded) {
    Window w(launch());
    // Bob's worker runs at the same time, his rooms kept in the background.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.both_started() || w.unlock_failed(); }, wait_ms));
    ASSERT_FALSE(w.unlock_failed());

    w.open_menu_at(1);
    w.press(Qt::Key_Return);
    EXPECT_FALSE(w.window.menu_open());
    EXPECT_EQ(w.window.active_account().account_id, 2u);
    EXPECT_TRUE(has_room(w.rooms(), "Cantina"));
    EXPECT_FALSE(has_room(w.rooms(), "Orto"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return w.window.windowTitle() == QString::fromStdString(bob); }, wait_ms));

    // Anna, now in the background, still follows her server: a new room reaches her list.
    create_room(h, h.user_id, "Serra");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return has_room(w.window.background().at(1).sidebar, "Serra"); }, wait_ms));
    EXPECT_FALSE(has_room(w.rooms(), "Serra"));
    w.open_menu_at(0);
    w.press(Qt::Key_Return);
    EXPECT_EQ(w.window.active_account().account_id, 1u);
    EXPECT_TRUE(has_room(w.rooms(), "Serra"));

    // "Aggiungi account": the program starts again on the next profile directory with the
    // active account's trust root, and the drawer closes.
    w.open_menu_at(2 + 3);
    w.press(Qt::Key_Return);
    EXPECT_FALSE(w.window.menu_open());
    const fs::path args = executable.string() + ".args";
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(args); }, wait_ms));
    ASSERT_TRUE(QTest::qWaitFor([&] { return read_text(args).ends_with("\n"); }, wait_ms));
    const fs::path added = dirs.data / "accounts" / "3";
    EXPECT_EQ(read_text(args),
              "--signin\n" + added.string() + "\n--ca-file\n" + h.server.ca_file().string() + "\n");
    EXPECT_EQ(pomeli::testing::mode_of(added) & 0777, 0700u);
    // The child registers its account under the catalog lock; opening the drawer shows it.
    ASSERT_TRUE(update_catalog(dirs, [&](AccountCatalog& catalog) {
        return register_account(catalog, dirs, added, "@carla:x", "");
    }));
    w.open_menu_at(0);
    EXPECT_EQ(account_rows(w.window.shell()).size(), 3u);
    w.press(Qt::Key_Escape);
}

TEST_F(AccountSwitching, RemovingAnAccountLeavesTheOtherRunning) {
    Window w(launch());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.both_started() || w.unlock_failed(); }, wait_ms));
    ASSERT_FALSE(w.unlock_failed());
    ASSERT_EQ(h.server.devices(bob).size(), 1u);

    w.open_menu_at(1);
    w.press(Qt::Key_Delete);
    ASSERT_TRUE(w.window.findChild<QWidget*>("removal-dialog")->isVisible());
    w.press(Qt::Key_Return);
    EXPECT_FALSE(w.window.menu_open());
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.window.shell().removals.empty(); }, 90'000));

    // Bob signed out, his files and entry gone; Anna untouched and still in front.
    EXPECT_TRUE(h.server.devices(bob).empty());
    EXPECT_FALSE(fs::exists(dirs.data / "accounts" / "2"));
    const AccountCatalog catalog = read_account_catalog(dirs);
    ASSERT_EQ(catalog.accounts.size(), 1u);
    EXPECT_EQ(catalog.accounts[0].id, 1u);
    EXPECT_EQ(w.window.active_account().account_id, 1u);
    create_room(h, h.user_id, "Serra");
    EXPECT_TRUE(QTest::qWaitFor([&] { return has_room(w.rooms(), "Serra"); }, wait_ms));
    EXPECT_TRUE(
        engine::keyring_lookup(engine::keyring_application, dirs.data / "profile" / "account-1"));
}

TEST_F(AccountSwitching, RemovingTheLastUsableAccountStartsANewSignIn) {
    ShellLaunch started_launch = launch();
    // Bob's session is over, so nobody is left to switch to.
    AccountState& bob_state = started_launch.background.at(2);
    bob_state.session_ended = true;
    Window w(std::move(started_launch));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return has_room(w.rooms(), "Orto") || w.unlock_failed(); }, wait_ms));
    ASSERT_FALSE(w.unlock_failed());

    w.open_menu_at(0);
    w.press(Qt::Key_Delete);
    w.press(Qt::Key_Return);
    EXPECT_EQ(w.window.active_account().account_id, 1u) << "there was nobody to switch to";
    ASSERT_EQ(w.window.shell().removals.size(), 1u);
    EXPECT_TRUE(w.window.shell().removals[0].last_account);

    // Anna's worker signs out and ends; the pump goes on, sees the removal finish and starts
    // the sign-in of a new account.
    const fs::path args = executable.string() + ".args";
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(args); }, 90'000));
    EXPECT_TRUE(w.window.shell().removals.empty());
    EXPECT_TRUE(h.server.devices(h.user_id).empty());
    EXPECT_FALSE(fs::exists(dirs.data / "profile" / "account-1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return read_text(args).ends_with("\n"); }, wait_ms));
    EXPECT_TRUE(
        read_text(args).starts_with("--signin\n" + (dirs.data / "accounts" / "3").string()));
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    // The keyring launcher gives no display: the window runs on the offscreen platform.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
