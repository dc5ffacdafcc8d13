// The chat column's message actions over a real session against the fixture homeserver: a row's
// actions are looked up by the engine, then a reply, a reaction and a redaction go from the
// chat state through the command channel to the worker, the server confirms each, and the rows
// show what it confirmed.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/shell_commands.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "zidaru-zozado/src/worker/restore_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace pomeli {
namespace {

using engine::test::SignInHarness;

constexpr AccountId account = 6;
constexpr int wait_ms = 30'000;

const TimelineRow* row_with_text(const Shell& shell, std::string_view text) {
    if (!shell.timeline)
        return nullptr;
    const auto& rows = shell.timeline->history.rows;
    const auto found =
        std::ranges::find_if(rows, [&](const TimelineRow& row) { return row.text == text; });
    return found == rows.end() ? nullptr : &*found;
}

// Shown or hidden by the deleted-messages filter.
const TimelineRow* row_with_id(const Shell& shell, const std::string& event_id) {
    if (!shell.timeline)
        return nullptr;
    const RoomHistory& history = shell.timeline->history;
    if (const TimelineRow* row = find_row(history.rows, event_id))
        return row;
    return find_row(history.hidden_rows, event_id);
}

class ChatActionsWindow : public testwidgets::SignedInWindow {
  protected:
    ChatActionsWindow() : SignedInWindow(account) {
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

TEST_F(ChatActionsWindow, AReplyAReactionAndARedactionShowOnTheRowsOnceConfirmed) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    Shell& shell = window.shell();
    ChatState& chat = shell.active.chat;
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_with_text(shell, "Messaggio 3"); }, wait_ms));
    const RowIdentity target = row_with_text(shell, "Messaggio 3")->identity;
    ASSERT_EQ(target.kind, RowKind::event);

    // A right press on the message opens its actions: the engine looks the event up and says
    // what the user may do.
    TimelineView& view = window.chat_column().timeline_view();
    window.render();
    QApplication::processEvents();
    view.viewport()->repaint();
    const auto& rows = shell.timeline->history.rows;
    const auto index = static_cast<std::size_t>(
        std::ranges::find_if(rows, [&](const TimelineRow& r) { return r.identity == target; }) -
        rows.begin());
    const auto point = view.text_point(index, 0);
    ASSERT_TRUE(point);
    QTest::mousePress(view.viewport(), Qt::RightButton, {}, *point);
    QTest::mouseRelease(view.viewport(), Qt::RightButton, {}, *point);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chat.action_target == target; }, wait_ms));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return chat.lookup || chat.actions_status != 255; }, wait_ms));
    ASSERT_TRUE(chat.lookup) << "lookup failed with " << int(chat.actions_status);
    EXPECT_EQ(chat.lookup->text, "Messaggio 3");
    EXPECT_EQ(chat.lookup->reply, 1);
    EXPECT_EQ(chat.lookup->reaction, 1);

    // A reply from the draft.
    ComposerBuffer composer;
    composer.text = "Ci sono anch'io";
    ASSERT_TRUE(run_chat_element(shell, "reply", composer));
    EXPECT_EQ(composer.text, "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chat.pending_message; }, wait_ms));
    ASSERT_EQ(chat.message_status, 255) << "reply failed";
    ASSERT_EQ(chat.outcomes.size(), 1u);
    const std::string reply_id = *chat.outcomes.back().outcome;
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_with_id(shell, reply_id); }, wait_ms));
    EXPECT_EQ(row_with_id(shell, reply_id)->text, "Ci sono anch'io");
    EXPECT_EQ(
        std::ranges::count_if(shell.timeline->history.rows,
                              [&](const TimelineRow& r) { return r.identity.id == reply_id; }),
        1)
        << "the server's copy and the confirmed reply are one row";

    // A "+1" on the message.
    ASSERT_TRUE(run_chat_element(shell, "react", composer));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chat.pending_message; }, wait_ms));
    ASSERT_EQ(chat.message_status, 255) << "reaction failed";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return row_with_id(shell, target.id)->reactions_line == "+1 · tu"; }, wait_ms));

    // The own reply redacted after the confirmation.
    const RowIdentity reply_row = row_with_id(shell, reply_id)->identity;
    ASSERT_TRUE(open_event_actions(chat, reply_row));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return chat.lookup || chat.actions_status != 255; }, wait_ms));
    ASSERT_TRUE(chat.lookup);
    EXPECT_EQ(chat.lookup->redaction, 1);
    ASSERT_TRUE(run_chat_element(shell, "redact", composer));
    ASSERT_TRUE(QTest::qWaitFor([&] { return chat.lookup.has_value(); }, wait_ms));
    ASSERT_TRUE(run_chat_element(shell, "confirm-redact", composer));
    ASSERT_TRUE(chat.pending_message);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chat.pending_message; }, wait_ms));
    ASSERT_EQ(chat.message_status, 255) << "redaction failed";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const TimelineRow* row = row_with_id(shell, reply_id);
            return row && row->redacted;
        },
        wait_ms));
    EXPECT_EQ(row_with_id(shell, reply_id)->text, "[Messaggio eliminato]");
    EXPECT_EQ(row_with_id(shell, target.id)->reactions_line, "+1 · tu");
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
