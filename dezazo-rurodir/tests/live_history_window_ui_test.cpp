// The window over a real session against the fixture homeserver: opening a signed-in room shows
// its history from the server, and a message sent to the room meanwhile appears by itself.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "zidaru-zozado/src/worker/restore_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace pomeli {
namespace {

using namespace std::chrono_literals;
using engine::test::SignInHarness;

constexpr AccountId account = 4;
constexpr int wait_ms = 30'000;

bool shows_text(const Shell& shell, std::string_view text) {
    if (!shell.timeline)
        return false;
    const auto& rows = shell.timeline->history.rows;
    return std::ranges::any_of(rows, [&](const TimelineRow& row) { return row.text == text; });
}

class LiveHistoryWindow : public testwidgets::SignedInWindow {
  protected:
    LiveHistoryWindow() : SignedInWindow(account) {
        sign_in();
        h.server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, h.user_id);
            bruno = anna.other_user("bruno", "Bruno");
            room = anna.named_room("Gita", {bruno}, 3);
        });
    }

    std::string bruno;
    std::string room;
};

TEST_F(LiveHistoryWindow, TheOpenRoomShowsItsHistoryAndFollowsNewMessages) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    Shell& shell = window.shell();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shows_text(shell, "Messaggio 3"); }, wait_ms));
    EXPECT_TRUE(QTest::qWaitFor([&] { return shows_text(shell, "Messaggio 1"); }, wait_ms))
        << "older messages come from the server";
    EXPECT_EQ(shell.timeline_room, (RoomKey{room, account}));

    h.server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder anna(state, h.user_id);
        anna.message(room, bruno, "Un messaggio nuovo");
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return shows_text(shell, "Un messaggio nuovo"); }, wait_ms));
    const auto& rows = shell.timeline->history.rows;
    EXPECT_EQ(rows.back().text, "Un messaggio nuovo") << "the new message comes last";
    EXPECT_EQ(
        std::ranges::count_if(rows, [](const TimelineRow& r) { return r.text == "Messaggio 3"; }),
        1)
        << "the refresh repeats no row";
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
