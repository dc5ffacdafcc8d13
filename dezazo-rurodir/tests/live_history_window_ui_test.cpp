// The window over a real session against the fixture homeserver: opening a signed-in room shows
// its history from the server, a message sent to the room meanwhile appears by itself, in the
// pass that takes the answer to the refresh its activity sent, another user's reaction and edit
// reach the row they are about, and an encrypted message whose room key comes late turns into
// its text in place.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "zidaru-zozado/src/worker/restore_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "testing/e2ee_peer.hpp"
#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_keys.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace pomeli {
namespace {

using namespace std::chrono_literals;
using engine::test::SignInHarness;

// The fixtures sign in under this id and the tests compare shell.timeline_room with a RoomKey
// built from it, so the sign-in and the expected key have to use the same value.
constexpr AccountId account = 4;
constexpr int wait_ms = 30'000;

// Compares the whole text of each row, so "Messaggio 1" would not be found inside a longer
// message. It is false while the shell has no timeline, which lets a test start polling before the
// room is open.
bool shows_text(const Shell& shell, std::string_view text) {
    if (!shell.timeline)
        return false;
    const auto& rows = shell.timeline->history.rows;
    return std::ranges::any_of(rows, [&](const TimelineRow& row) { return row.text == text; });
}

// Puts a named room on the fixture server for the signed-in user and "bruno". The room is added
// after the sign-in and before a test calls launch(), so it is already there when the shell
// starts. The tests find its three messages as "Messaggio 1" to "Messaggio 3".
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
    // This is a wait of its own because the oldest message may arrive in a later answer than the
    // newest one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shows_text(shell, "Messaggio 1"); }, wait_ms))
        << "older messages come from the server";
    EXPECT_EQ(shell.timeline_room, (RoomKey{room, account}));

    h.server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder anna(state, h.user_id);
        anna.message(room, bruno, "Un messaggio nuovo");
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return shows_text(shell, "Un messaggio nuovo"); }, wait_ms));
    // The reference is taken after the last wait. Nothing below it processes events, so the pump
    // cannot change the rows or replace the timeline while it is in use.
    const auto& rows = shell.timeline->history.rows;
    EXPECT_EQ(rows.back().text, "Un messaggio nuovo") << "the new message comes last";
    // The refresh may return messages the timeline already holds. A count of 2 here would mean
    // they were added again instead of being matched to their rows.
    EXPECT_EQ(
        std::ranges::count_if(rows, [](const TimelineRow& r) { return r.text == "Messaggio 3"; }),
        1)
        << "the refresh repeats no row";
}

// Drives a bare Shell by hand instead of a MainWindow, so that each window_pass is a countable
// step and the state before and after it can be compared.
TEST_F(LiveHistoryWindow, ANewMessageShowsInThePassThatTakesTheAnswerToItsRefresh) {
    ShellLaunch record = launch();
    Shell shell = new_shell(record, {});
    const LiveHistory& history = shell.live_history;
    // Idle means the history is loaded and no refresh is running, due, timed or waiting to be
    // sent. If any of these were left over, the loop below could take its end for the answer to
    // the new message's refresh.
    const auto idle = [&] {
        return history.state == LiveHistoryState::complete && !history.refreshing &&
               !history.refresh_due && !history.refresh_deadline && !shell.pending_history;
    };
    ASSERT_TRUE(passes_until(shell, [&] { return shows_text(shell, "Messaggio 1") && idle(); }));
    // What the first syncs said of the room is taken, and its refreshes are over.
    (void)passes_until(
        shell, [] { return false; }, 1s);
    // Checked again because a sync during that second of passes may have started another refresh.
    ASSERT_TRUE(passes_until(shell, idle));

    h.server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder anna(state, h.user_id);
        anna.message(room, bruno, "Un messaggio nuovo");
    });
    std::optional<int> activity_pass;
    std::optional<int> answer_pass;
    // With a sleep of 16 ms after each pass, 2000 passes give the server at least 32 seconds
    // before the loop gives up. It ends sooner once the answer is seen.
    for (int pass = 0; pass < 2000 && !answer_pass; ++pass) {
        // Both flags are sampled before the pass, since a transition shows only as a difference
        // between the two sides of window_pass.
        const bool was_armed = history.refresh_deadline.has_value();
        const bool was_refreshing = history.refreshing;
        window_pass(shell);
        // The deadline going from unset to set marks the pass that took the sync's activity. In
        // that same pass the refresh must already be running with no pending_history left, and the
        // row must not be there yet. The else keeps one pass from counting as both, so the answer
        // falls in a later pass.
        if (!activity_pass && !was_armed && history.refresh_deadline) {
            activity_pass = pass;
            EXPECT_TRUE(history.refreshing && !shell.pending_history)
                << "the pass that takes the activity sends the refresh";
            EXPECT_FALSE(shows_text(shell, "Un messaggio nuovo"));
        } else if (activity_pass && was_refreshing && !history.refreshing) {
            answer_pass = pass;
            EXPECT_TRUE(shows_text(shell, "Un messaggio nuovo"))
                << "the pass that takes the refresh's answer shows the row";
        }
        std::this_thread::sleep_for(16ms);
    }
    // The asserts on the two optionals come before they are dereferenced below.
    ASSERT_TRUE(activity_pass) << "the sync's activity never reached the pump";
    ASSERT_TRUE(answer_pass) << "the refresh was never answered";
    EXPECT_GT(*answer_pass, *activity_pass);
    EXPECT_EQ(shell.timeline->history.rows.back().text, "Un messaggio nuovo");
}

TEST_F(LiveHistoryWindow, AnotherUsersReactionAndEditReachTheirRow) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    Shell& shell = window.shell();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shows_text(shell, "Messaggio 2"); }, wait_ms));
    const auto& rows = shell.timeline->history.rows;
    const auto found =
        std::ranges::find_if(rows, [](const TimelineRow& r) { return r.text == "Messaggio 2"; });
    ASSERT_NE(found, rows.end());
    // The id is copied because the iterator is of no use once the event loop runs again and the
    // rows change.
    const std::string target = found->identity.id;

    h.server.with_state([&](testing::HomeserverState& state) {
        // An ASSERT inside this lambda returns from the lambda only. The failure is still
        // recorded, but the test goes on to its waits.
        ASSERT_TRUE(testing::send_event(
            state, room, bruno, "BRUNODEVICE", "m.reaction", "r1",
            {{"m.relates_to",
              {{"rel_type", "m.annotation"}, {"event_id", target}, {"key", "👍"}}}}));
        // The body carries the text with a leading "* ", while m.new_content carries it without.
        // The row is expected to show "Messaggio 2 corretto", so its text has to come from
        // m.new_content.
        ASSERT_TRUE(testing::send_event(
            state, room, bruno, "BRUNODEVICE", "m.room.message", "e1",
            {{"msgtype", "m.text"},
             {"body", "* Messaggio 2 corretto"},
             {"m.new_content", {{"msgtype", "m.text"}, {"body", "Messaggio 2 corretto"}}},
             {"m.relates_to", {{"rel_type", "m.replace"}, {"event_id", target}}}}));
    });
    // Looks the row up afresh on each call, since the rows can change between two polls.
    const auto row = [&] { return find_row(shell.timeline->history.rows, target); };
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            // Both conditions must hold at the same moment. The reaction and the edit may arrive
            // in different passes, and taking one must not undo the other.
            return row() && row()->reactions_line == "👍" && row()->text == "Messaggio 2 corretto";
        },
        wait_ms))
        << "reactions line \"" << (row() ? row()->reactions_line : "") << "\"";
    ASSERT_TRUE(row());
    EXPECT_TRUE(row()->meta_line.ends_with(" · modificato")) << row()->meta_line;
}

// An encrypted room the account shares with another user's device, the independent peer.
class LateKeyWindow : public testwidgets::SignedInWindow {
  protected:
    // The peer signs in to the same server first, because the encrypted room is created with the
    // user id that sign-in returns.
    LateKeyWindow() : SignedInWindow(account) {
        sign_in();
        carla = peer.sign_in(h.server, "carla")["user_id"].get<std::string>();
        h.server.with_state([&](testing::HomeserverState& state) {
            room = testing::AccountBuilder(state, h.user_id).encrypted_room("Segreti", {carla});
        });
    }

    // Whether the account's device has put up the keys the peer needs to share a room key.
    bool device_keys_up() {
        bool up = false;
        h.server.with_state([&](testing::HomeserverState& state) {
            // One device must have both its device keys and at least one one-time key. Two devices
            // with one of them each do not count.
            for (const auto& [device, keys] : testing::user_data(state, h.user_id).device_keys)
                up = up || (keys.device_keys && !keys.one_time_keys.empty());
        });
        return up;
    }

    testing::E2eePeer peer;
    std::string carla;
    std::string room;
};

TEST_F(LateKeyWindow, AMessageWhoseKeyComesLateTurnsIntoItsTextInPlace) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    Shell& shell = window.shell();
    // Waits for the keys as well as the room, because the peer can share a room key only with a
    // device whose keys are on the server.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return shell.timeline_room == RoomKey{room, account} && device_keys_up();
        },
        wait_ms));
    // With hold_keys the peer sends the encrypted message but keeps its room key back until
    // release_keys, so the row first appears without its text.
    const std::string event_id =
        peer.call({{"op", "send"}, {"room", room}, {"body", "Arrivo tardi"}, {"hold_keys", true}})
            .at("event_id")
            .get<std::string>();
    // Searches again on each call, because a pointer into the rows does not survive a change to
    // them. Null means there is no timeline or no such event row yet.
    const auto row_of = [&]() -> const TimelineRow* {
        if (!shell.timeline)
            return nullptr;
        for (const auto& row : shell.timeline->history.rows)
            if (row.identity.kind == RowKind::event && row.identity.id == event_id)
                return &row;
        return nullptr;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_of() != nullptr; }, wait_ms));
    EXPECT_EQ(row_of()->text, "Cifrato · chiavi non disponibili");
    const std::size_t rows = shell.timeline->history.rows.size();
    // The row's index, as its distance from the first element: a row at data() + 3 gives 3. An
    // index can be compared after the rows change, which a pointer cannot.
    const auto at = row_of() - shell.timeline->history.rows.data();

    // The refreshes the message's own activity made are over before the key comes.
    const LiveHistory& history = shell.live_history;
    // A refresh still on its way could replace the row by itself, and the change of text could
    // then not be put down to the key.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !history.refresh_deadline && !history.refreshing && !history.refresh_due; },
        wait_ms));

    peer.call({{"op", "release_keys"}});
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return row_of() && row_of()->text == "Arrivo tardi"; }, wait_ms))
        << "no sync brings the room anything new: only the key can change the row";
    // The same row count and the same index together show that the row was changed in place, not
    // removed and added again.
    EXPECT_EQ(shell.timeline->history.rows.size(), rows) << "the row changed, none was added";
    EXPECT_EQ(row_of() - shell.timeline->history.rows.data(), at);
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
