// A desktop notification of a background account, end to end: two accounts signed in on the
// fixture homeserver with both workers running, a message to the one in the background, its
// notification titled with that account's label and shown by a stand-in for the desktop's
// command that answers with a click on "Apri", and the window switching to that account with
// the room open.
#include "dezazo-rurodir/src/app/main_window.hpp"

#include "dezazo-rurodir/tests/support/notify_stand_in.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "zidaru-zozado/src/worker/restore_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

namespace pomeli {
namespace {

constexpr AccountId anna = 1;
constexpr AccountId bob = 2;
// An upper limit, not a delay: qWaitFor keeps the event loop turning and returns as soon as its
// condition holds.
constexpr int wait_ms = 60'000;

bool has_room(const Sidebar& sidebar, const std::string& room_id) {
    return std::ranges::any_of(sidebar.rooms,
                               [&](const RoomEntry& e) { return e.summary.room_id == room_id; });
}

class NotifiedAccountWindow : public testwidgets::SignedInWindow {
  protected:
    // The order matters: the builder fills bob_user, which sign_in_bob() then sends as the login
    // name, and the room exists before either worker of the test starts.
    NotifiedAccountWindow() : SignedInWindow(anna) {
        sign_in();
        h.server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder builder(state, h.user_id);
            bob_user = builder.other_user("bob", "Bob");
            room = builder.named_room("Cantina", {bob_user}, 1);
        });
        sign_in_bob();
    }

    // Runs after the test body, so the window is gone by then, and before the base class takes
    // down the harness the worker talks to. The handle is empty when two_accounts() was never
    // called.
    ~NotifiedAccountWindow() override {
        if (bob_handle) {
            EXPECT_EQ(engine::stop_worker(std::move(*bob_handle)), engine::SessionExitCode::clean);
        }
    }

    // Bob's own profile, signed in as Anna's is, protected by the local passphrase.
    void sign_in_bob() {
        auto [link, params] = engine::backend_launch_state(bob_root, h.trust_root(), nullptr);
        auto result =
            h.engine.start(engine::start_account_session(std::move(params), h.engine.runtime()));
        engine::test::ViewSide view(h.engine, std::move(link));
        EXPECT_TRUE(view.next_event());
        EXPECT_TRUE(view.send(engine::signin_request::SignInWithPassphrase{
            h.homeserver(), bob_user, mx::SecretBuffer::copy_of("password of bob"),
            mx::SecretBuffer::copy_of(engine::test::local_passphrase)}));
        // The result fills when the session started above ends. The next line checks that it is
        // filled before reading it, because a failed expectation here does not stop the function.
        EXPECT_TRUE(h.engine.pump_until([&] { return result->has_value(); }));
        EXPECT_TRUE(result->has_value() && **result);
    }

    // Anna's launch with Bob's worker running beside hers, his account in the background.
    ShellLaunch two_accounts() {
        ShellLaunch both = launch();
        // The passphrase has to be the one sign_in_bob() protected the profile with.
        auto spawned = engine::spawn_worker<engine::RestoreKind>(engine::RestoreParams{
            bob_root, mx::SecretBuffer::copy_of(engine::test::local_passphrase), ca_file, 1, bob});
        EXPECT_TRUE(spawned);
        engine::WorkerLink link = engine::new_worker_link();
        engine::attach_worker(link, spawned->handle, std::move(spawned->events));
        AccountState state = new_account_state(
            bob, ProfileLocation{bob_root.string(), std::nullopt}, std::move(link));
        // The flags are read while the handle is still in `spawned`; the statement after this one
        // moves it away.
        state.worker_flags =
            WorkerFlags{spawned->handle.stop, spawned->handle.sign_out, spawned->handle.exited};
        // Kept in the fixture, not in the launch, so that the destructor can still stop the worker
        // after the window has taken the launch.
        bob_handle.emplace(std::move(spawned->handle));
        both.background.emplace(bob, std::move(state));
        return both;
    }

    // Derived from the temporary directory of the base class, which is built before this member,
    // and ready before the constructor body signs Bob in.
    std::filesystem::path bob_root = h.temp / "bob";
    std::string bob_user;
    std::string room;
    std::optional<engine::WorkerHandle> bob_handle;
};

TEST_F(NotifiedAccountWindow, ClickingABackgroundAccountsNotificationOpensItsRoomInThatAccount) {
    testnotify::StandInNotifier notifier;
    ASSERT_TRUE(notifier.running());
    ShellLaunch launch = two_accounts();
    // Set before the launch is moved into the window on the next line.
    launch.notifier = notifier.handle();
    MainWindow window(std::move(launch));
    window.resize(1120, 760);
    window.show();
    Shell& shell = window.shell();
    AccountCatalog catalog;
    // Anna's label is left empty and Bob's is "Bob", the part before the bar in the notification
    // expected below. The next free ID is 3, one past Bob's 2.
    catalog.accounts = {AccountEntry{"", "profile", h.user_id, std::nullopt, anna},
                        AccountEntry{"Bob", "accounts/2", bob_user, std::nullopt, bob}};
    catalog.next_id = 3;
    shell.catalog = catalog;

    // Both lists must show the room before the message goes out, so that the click finds it in
    // Bob's background list.
    ASSERT_TRUE(QTest::qWaitFor([&] { return has_room(shell.nav.sidebar, room); }, wait_ms));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return has_room(shell.background.at(bob).sidebar, room); }, wait_ms));
    // Bob wants desktop notifications; Anna, in front, does not.
    shell.background.at(bob).notify_on = 1;
    // Takes the activation away from the main window; otherwise the isActiveWindow() check below
    // would hold without the click having done anything.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));

    // Anna is the sender, so for Bob this is a message from somebody else.
    h.server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder(state, h.user_id).message(room, h.user_id, "ciao Bob");
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notifier.calls().empty(); }, wait_ms));
    EXPECT_EQ(notifier.calls().front(), "Bob|Nuovi messaggi") << "titled with Bob's label";
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window.active_account().account_id == bob; }, wait_ms));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.isActiveWindow(); }, wait_ms));
    // Both accounts are in the same room, so the room ID alone would not tell whose view is open;
    // the account in the key does.
    EXPECT_EQ(shell.nav.open_room, (RoomKey{room, bob}));
    const RoomEntry* selected = selected_room(shell.nav.sidebar);
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(selected->summary.name, "Cantina");
    EXPECT_EQ(window.chat_column().isVisible(), true);
    // The switch swaps the accounts: Anna's state takes a place in the background instead of being
    // dropped.
    EXPECT_TRUE(shell.background.contains(anna));
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
