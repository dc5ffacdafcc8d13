// The window over a real session against the fixture homeserver: a message sent from the
// composer's draft shows at once as a pending row, reaches the server once and its row turns
// confirmed, and keeps its place and time when the room is left and opened again; a refused
// send fails on its row, whose retry sends it under the same transaction ID and whose cancel
// withdraws it; a reply in a thread whose answer was lost fails in the
// thread panel, and its retry leaves the server holding it once.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/theme/time_fmt.hpp"
#include "dezazo-rurodir/src/timeline/outbox_state.hpp"
#include "dezazo-rurodir/src/timeline/thread_panel.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "zidaru-zozado/src/worker/restore_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "matrix-client/src/http/url.hpp"
#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/history_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace pomeli {
namespace {

using namespace std::chrono_literals;
using engine::test::SignInHarness;

// The fixture signs in under this number and the room keys below are built from it, so a key
// matches the window's own only while both use the same constant.
constexpr AccountId account = 6;
// An upper bound for each polled wait. QTest::qWaitFor returns as soon as its condition holds, so
// a passing run does not spend it.
constexpr int wait_ms = 30'000;

// Finds the first row whose text is exactly the given one, or gives null when no timeline is
// loaded or no row matches. The pointer leads into the timeline's own rows, so it can go stale
// once events are processed; the tests look the row up again after each wait.
const TimelineRow* row_with_text(const Shell& shell, std::string_view text) {
    if (!shell.timeline)
        return nullptr;
    const auto& rows = shell.timeline->history.rows;
    const auto found =
        std::ranges::find_if(rows, [&](const TimelineRow& row) { return row.text == text; });
    return found == rows.end() ? nullptr : &*found;
}

// The row's place is its distance from the start of the row storage: the fourth row gives 3. The
// same number ends the names of the controls drawn for that row, which is how the control helpers
// find them.
std::optional<std::size_t> index_of(const Shell& shell, std::string_view text) {
    const TimelineRow* row = row_with_text(shell, text);
    if (!row)
        return std::nullopt;
    return static_cast<std::size_t>(row - shell.timeline->history.rows.data());
}

class OutboxWindow : public testwidgets::SignedInWindow {
  protected:
    // Signs in first, then gives the account a room shared with Bruno. This runs before a test
    // calls launch(), so the window finds the room on the server from the start. The 3 asks for
    // three messages, and the tests take "Messaggio 3" as the sign that the history is loaded.
    OutboxWindow() : SignedInWindow(account) {
        sign_in();
        h.server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, h.user_id);
            bruno = anna.other_user("bruno", "Bruno");
            room = anna.named_room("Gita", {bruno}, 3);
        });
    }

    // What the server holds under the transaction ID.
    std::vector<nlohmann::json> held_events(const std::string& txn) {
        // The events are copied out while with_state gives access to the server's state, so the
        // caller can read them after the callback has ended.
        std::vector<nlohmann::json> events;
        h.server.with_state([&](testing::HomeserverState& state) {
            for (const auto& stored : state.data.rooms.at(room).events)
                if (stored.txn_id == txn)
                    events.push_back(stored.event);
        });
        return events;
    }
    // Zero means that no attempt was stored, one that the message is held once, and two or more
    // that a retry made a duplicate.
    std::size_t held(const std::string& txn) { return held_events(txn).size(); }

    // The next event sent to any room is refused as forbidden, which the send queue does not
    // retry by itself.
    // Every write is refused until the faults are cleared: the message's path carries a
    // transaction ID made inside the window, and the window writes other things meanwhile (the
    // automatic read marker among them).
    void refuse_sends() {
        testing::HttpResponse refusal{403, {}, R"({"errcode":"M_FORBIDDEN","error":"no"})"};
        refusal.with_header("Content-Type", "application/json");
        // No path is given, so the fault is bound by the method alone: reads still reach the
        // server and the window can go on refreshing.
        h.server.add_fault({.fault = testing::fault::CannedResponse{refusal},
                            .method = "PUT",
                            .times = std::nullopt});
    }

    // Opens the room in the chat column as a click in the room list does.
    bool open(MainWindow& window, const std::string& room_id) {
        const RoomKey key{room_id, account};
        Shell& shell = window.shell();
        return QTest::qWaitFor(
            [&] {
                // The room list may not hold the room yet. The poll then processes events and
                // tries again until the room can be selected.
                if (!select_room(shell.nav.sidebar, key))
                    return false;
                window.open_selected_room();
                window.render();
                // This tells only that the column has switched to the room. Its rows may still be
                // on their way, so callers wait for a known text before they look at the history.
                return shell.timeline_room == key;
            },
            wait_ms);
    }

    bool send(MainWindow& window, std::string text) {
        ComposerBuffer composer;
        composer.text = std::move(text);
        std::optional<ComposerAttachment> attachment;
        std::vector<Mention> mentions;
        // Goes through the window's own draft path with no attachment and no mentions. The result
        // is passed on, and the emptied composer is checked only when the draft was accepted.
        const bool went = window.send_draft(composer, attachment, mentions);
        if (went) {
            EXPECT_EQ(composer.text, "") << "the draft went with the message";
        }
        return went;
    }

    // The box of a row's control once the view has drawn it.
    std::optional<QRect> row_control(MainWindow& window, std::string_view text,
                                     const char* control) {
        TimelineView& view = window.chat_column().timeline_view();
        // Stays empty if the wait runs out, so the result of the wait itself is not needed: the
        // caller sees a missing row and an undrawn control alike as no box.
        std::optional<QRect> box;
        (void)QTest::qWaitFor(
            [&] {
                // Looked up afresh on each pass, since rows that arrive meanwhile can move this
                // one to another index.
                const auto index = index_of(window.shell(), text);
                if (!index)
                    return false;
                window.render();
                // Paints at once instead of scheduling it, so the box asked for next comes from
                // the rows as they are now.
                view.viewport()->repaint();
                // For the control "demo-delivery" on the row at index 3 the name asked for is
                // "demo-delivery:3".
                box = view.element_rect(QString(control) + ":" + QString::number(*index));
                return box.has_value();
            },
            wait_ms);
        return box;
    }

    // Clicks a row's control as the user does.
    bool click_row_control(MainWindow& window, std::string_view text, const char* control) {
        const auto box = row_control(window, text, control);
        if (!box)
            return false;
        // The control is an area of the view and not a widget to be found by name, so the click
        // goes to the viewport at the centre of the box.
        QTest::mouseClick(window.chat_column().timeline_view().viewport(), Qt::LeftButton, {},
                          box->center());
        return true;
    }

    std::string bruno;
    // The room's ID, not its shown name "Gita"; the server's room table and the room keys are both
    // looked up by it.
    std::string room;
};

TEST_F(OutboxWindow, ASentMessageIsPendingThenConfirmedAndTheServerHoldsItOnce) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    Shell& shell = window.shell();
    // This test opens no room itself; it waits for the window to show the seeded history, after
    // which shell.timeline is known to be there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_with_text(shell, "Messaggio 3"); }, wait_ms));

    ASSERT_TRUE(send(window, "Ciao dal desktop"));
    // No wait stands between the send and this lookup, so the row is seen as the send itself left
    // it.
    const TimelineRow* echo = row_with_text(shell, "Ciao dal desktop");
    ASSERT_NE(echo, nullptr) << "the echo shows before the server answers";
    EXPECT_EQ(echo->delivery_state, DeliveryState::pending);
    ASSERT_TRUE(echo->transaction_id);
    // Copied, because the echo pointer may no longer be valid after the next wait while the ID is
    // still needed to ask the server.
    const std::string txn = *echo->transaction_id;
    EXPECT_EQ(echo->identity.kind, RowKind::local);

    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const TimelineRow* row = row_with_text(shell, "Ciao dal desktop");
            return row && row->delivery_state == DeliveryState::on_server;
        },
        wait_ms));
    // Fetched again, since confirmation may have replaced the row. Its kind has moved from local
    // to event by now.
    echo = row_with_text(shell, "Ciao dal desktop");
    EXPECT_EQ(echo->identity.kind, RowKind::event);
    // The server's answer marks the row; once the room's refresh has brought the server's copy
    // the row shows that copy's time instead, and on a loaded machine both may come in one pass.
    if (echo->server_time == 0)
        EXPECT_EQ(echo->meta_line, "ACK server");
    else
        EXPECT_THAT(echo->meta_line,
                    ::testing::AnyOf("ACK server", format_clock_time(echo->server_time)));
    EXPECT_EQ(held(txn), 1u) << "sent once, under the desktop's transaction ID";

    // The room's refresh brings the server's copy; it takes the echo's place.
    QTest::qWait(1500);
    // Looking for a second copy needs a fixed pause, as there is no event to poll for. Had the
    // server's copy been added beside the echo instead of taking its place, the count would be 2.
    const auto& rows = shell.timeline->history.rows;
    EXPECT_EQ(std::ranges::count_if(
                  rows, [](const TimelineRow& r) { return r.text == "Ciao dal desktop"; }),
              1);
}

TEST_F(OutboxWindow, ASentMessageKeepsItsPlaceAndTimeWhenTheRoomIsOpenedAgain) {
    // A second room is needed so that the first can be left and opened again.
    std::string other_room;
    h.server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder anna(state, h.user_id);
        other_room = anna.named_room("Orto", {bruno}, 1);
    });
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    Shell& shell = window.shell();
    // With two rooms in the account the test picks one itself and does not rely on which the
    // window shows first.
    ASSERT_TRUE(open(window, room));
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_with_text(shell, "Messaggio 3"); }, wait_ms));

    ASSERT_TRUE(send(window, "Ciao dal desktop"));
    // Being on the server is not enough here: the server's answer can mark the row before its time
    // is known. The time is awaited as well, so the row is complete before the room is left.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const TimelineRow* row = row_with_text(shell, "Ciao dal desktop");
            return row && row->delivery_state == DeliveryState::on_server && row->server_time != 0;
        },
        wait_ms));
    // Bruno writes only after the sent message is confirmed, which fixes the server's order: the
    // sent message first, then his.
    h.server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder anna(state, h.user_id);
        anna.message(room, bruno, "Dopo di te");
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_with_text(shell, "Dopo di te"); }, wait_ms));

    ASSERT_TRUE(open(window, other_room));
    ASSERT_TRUE(open(window, room));
    // Both a late and an early message are awaited, so the checks below run on the reloaded
    // history and not on a part of it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return row_with_text(shell, "Dopo di te") && row_with_text(shell, "Messaggio 3"); },
        wait_ms));
    // Leaves time for a leftover echo to appear beside the server's copy before the rows are
    // counted.
    QTest::qWait(500);
    const auto& rows = shell.timeline->history.rows;
    EXPECT_EQ(std::ranges::count_if(
                  rows, [](const TimelineRow& r) { return r.text == "Ciao dal desktop"; }),
              1);
    const auto sent = index_of(shell, "Ciao dal desktop");
    ASSERT_TRUE(sent);
    EXPECT_LT(*sent, *index_of(shell, "Dopo di te")) << "in the server's order";
    const TimelineRow& row = rows[*sent];
    EXPECT_NE(row.server_time, 0u);
    // After the reopening only the clock time will do; "ACK server", which the first test also
    // accepts, is no longer a valid answer here.
    EXPECT_EQ(row.meta_line, format_clock_time(row.server_time));
}

TEST_F(OutboxWindow, ARefusedSendFailsOnItsRowAndItsRetrySendsItUnderTheSameId) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    Shell& shell = window.shell();
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_with_text(shell, "Messaggio 3"); }, wait_ms));

    // Set before the send, so that the very first attempt meets the refusal.
    refuse_sends();
    ASSERT_TRUE(send(window, "Al secondo tentativo"));
    const std::string txn = *row_with_text(shell, "Al secondo tentativo")->transaction_id;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const TimelineRow* row = row_with_text(shell, "Al secondo tentativo");
            return row && row->delivery_state == DeliveryState::failed;
        },
        wait_ms));
    // Lifted before the retry is clicked, or the retry would be refused in the same way.
    h.server.clear_faults();
    const domain::RoomKey key{room, account};
    EXPECT_EQ(delivery_failure_text(*shell.active.outbox, key, txn),
              "Invio non confermato · Matrix");
    // Waits until the failed row has been drawn. The two lookups after it depend on that: before
    // any drawing, a missing refusal would prove nothing.
    ASSERT_TRUE(row_control(window, "Al secondo tentativo", "demo-delivery"));
    const QString index = QString::number(*index_of(shell, "Al secondo tentativo"));
    TimelineView& view = window.chat_column().timeline_view();
    EXPECT_TRUE(view.element_rect("demo-cancel:" + index));
    EXPECT_FALSE(view.element_rect("delivery-refused:" + index))
        << "a failure a retry can mend shows no refusal";
    // The canned answer stands in for the server's handling, so nothing was stored. The one event
    // counted after the click therefore comes from the retry.
    EXPECT_EQ(held(txn), 0u);

    // The delivery control of a failed row is its retry.
    ASSERT_TRUE(click_row_control(window, "Al secondo tentativo", "demo-delivery"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const TimelineRow* row = row_with_text(shell, "Al secondo tentativo");
            return row && row->delivery_state == DeliveryState::on_server;
        },
        wait_ms));
    EXPECT_EQ(held(txn), 1u);
    // The row keeps its transaction ID through failure, retry and confirmation, so the outbox, the
    // row and the server all speak of the same message.
    EXPECT_EQ(*row_with_text(shell, "Al secondo tentativo")->transaction_id, txn);
}

TEST_F(OutboxWindow, TheCancelOfAFailedMessageRemovesItsRowAndNothingIsSent) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    Shell& shell = window.shell();
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_with_text(shell, "Messaggio 3"); }, wait_ms));

    refuse_sends();
    ASSERT_TRUE(send(window, "Ci ho ripensato"));
    const std::string txn = *row_with_text(shell, "Ci ho ripensato")->transaction_id;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const TimelineRow* row = row_with_text(shell, "Ci ho ripensato");
            return row && row->delivery_state == DeliveryState::failed;
        },
        wait_ms));

    ASSERT_TRUE(click_row_control(window, "Ci ho ripensato", "demo-cancel"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_with_text(shell, "Ci ho ripensato") == nullptr; },
                                wait_ms));
    // The row is gone from the view, and the outbox must have dropped its entry too, as an echo
    // kept there would still stand for an unsent message.
    EXPECT_TRUE(room_echoes(*shell.active.outbox, {room, account}).empty());
    QTest::qWait(500);
    EXPECT_EQ(held(txn), 0u);
}

TEST_F(OutboxWindow, AThreadReplyWhoseAnswerWasLostFailsAndItsRetryLeavesItHeldOnce) {
    std::string root;
    std::string answered;
    // The thread starts with one answer by Bruno. Both event IDs are kept because the sent reply
    // must name each of them in a different field.
    h.server.with_state([&](testing::HomeserverState& state) {
        testing::HistoryBuilder history(state, room);
        root = history.text(bruno, "Chi porta il pane?");
        answered = history.thread_reply(bruno, root, "Io no");
    });
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    Shell& shell = window.shell();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return row_with_text(shell, "Chi porta il pane?"); }, wait_ms));
    // Asks for the thread by its root's ID. The panel is ready once it lists one row, Bruno's
    // answer; the root is not counted, so his answer is row 0.
    shell.timeline->thread_ask = root;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return shell.thread_panel && shell.thread_panel->rows.size() == 1; }, wait_ms));

    // The reply answers Bruno's, chosen with "Rispondi" on his row.
    window.render();
    auto* answer = window.findChild<QWidget*>("thread-reply:0");
    ASSERT_NE(answer, nullptr);
    QTest::mouseClick(answer, Qt::LeftButton);
    window.submit_thread_reply("Lo porto io");
    ThreadPanel& panel = *shell.thread_panel;
    ASSERT_EQ(panel.outgoing.size(), 1u);
    // The fault's path contains this ID, so it can be set only once the reply is queued. Unlike a
    // canned refusal, DropAfterHandling lets the server act on the request and loses just the
    // answer.
    const std::string txn = panel.outgoing[0].transaction_id;
    // Every attempt under that ID is stored and its answer lost, until the faults are cleared.
    h.server.add_fault({.fault = testing::fault::DropAfterHandling{},
                        .path = "/_matrix/client/v3/rooms/" + mx::percent_encode_component(room) +
                                "/send/m.room.message/" + txn,
                        .method = "PUT",
                        .times = std::nullopt});
    // Reads the panel through the shell on each pass and checks for an empty list first, since the
    // outgoing replies can change while events are processed.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !shell.thread_panel->outgoing.empty() &&
                   shell.thread_panel->outgoing[0].state == ThreadReplyState::failed;
        },
        wait_ms));
    // Here failed means unconfirmed, not unsent: the count is already 1, where a refused send
    // leaves it at 0.
    EXPECT_EQ(held(txn), 1u) << "the server stored it all the same";

    h.server.clear_faults();
    // The failed reply gets its clickable widget from this render, so the lookup by name has to
    // come after it.
    window.render();
    auto* failed = window.findChild<QWidget*>("thread-outgoing:0");
    ASSERT_NE(failed, nullptr);
    QTest::mouseClick(failed, Qt::LeftButton);
    // A Matrix server treats a repeated transaction ID from the same device as the same request.
    // Keeping the ID is what stops the retry from storing a second event.
    EXPECT_EQ(shell.thread_panel->outgoing[0].transaction_id, txn);
    // Confirmed, then gone from the outgoing replies once the thread's page shows it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const ThreadPanel& p = *shell.thread_panel;
            return p.outgoing.empty() && std::ranges::any_of(p.rows, [](const ThreadRow& r) {
                       return r.body == "Lo porto io";
                   });
        },
        wait_ms));
    const auto events = held_events(txn);
    ASSERT_EQ(events.size(), 1u) << "the retry was the same message";
    // The thread relation names the root, while the reply relation inside it names Bruno's answer,
    // the row whose button was clicked. Mixing the two up would lose which message was answered.
    EXPECT_EQ(events[0]["content"]["m.relates_to"]["rel_type"], "m.thread");
    EXPECT_EQ(events[0]["content"]["m.relates_to"]["event_id"], root);
    EXPECT_EQ(events[0]["content"]["m.relates_to"]["m.in_reply_to"]["event_id"], answered);
    // The panel too must show the reply once, although the server handled it more than once.
    EXPECT_EQ(std::ranges::count_if(shell.thread_panel->rows,
                                    [](const ThreadRow& r) { return r.body == "Lo porto io"; }),
              1);
}

} // namespace
} // namespace pomeli

// Qt widgets need an application object before the first one is made, which the stock GoogleTest
// main does not create, so the run goes through the widget test runner.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
