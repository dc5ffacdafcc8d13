// The chat column's message actions over a real session against the fixture homeserver: a row's
// actions are looked up by the engine, then a reply, a reaction and a redaction go from the
// chat state through the command channel to the worker, the server confirms each, and the rows
// show what it confirmed. The event actions panel is driven as the user drives it: its note and
// buttons through a selection, a deletion question, an action not confirmed in time and its
// retry, and the keyboard's way in and out.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/shell_commands.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"
#include "zidaru-zozado/src/worker/restore_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "matrix-client/src/http/url.hpp"
#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pomeli {
namespace {

using engine::test::SignInHarness;
using namespace std::chrono_literals;

constexpr AccountId account = 6;
// An upper bound, not a delay: qWaitFor returns as soon as its condition holds. At 30 s it leaves
// room for the 7 s hold that the panel test puts on one answer.
constexpr int wait_ms = 30'000;

// Gives the first shown row with exactly this text, or null both when no timeline is open and when
// no row matches, so it can be polled from the moment of launch. The pointer goes into the live
// vector and may dangle once the rows change, which is why the tests copy the row's identity out
// of it.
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
    // The shown rows are tried first, then the filtered ones, so a message is still found by its
    // ID after a redaction, whichever of the two lists holds it by then.
    if (const TimelineRow* row = find_row(history.rows, event_id))
        return row;
    return find_row(history.hidden_rows, event_id);
}

// Signs in and seeds one room before a test body runs, so launch() starts on an account that
// already has it. The tests rely on "Messaggio 3" being the user's own and newest message and on
// "Messaggio 2" being somebody else's.
class ChatActionsWindow : public testwidgets::SignedInWindow {
  protected:
    ChatActionsWindow() : SignedInWindow(account) {
        sign_in();
        h.server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, h.user_id);
            // Bruno has to exist before the room, because his ID goes into the room's list of
            // other members.
            bruno = anna.other_user("bruno", "Bruno");
            room = anna.named_room("Gita", {bruno}, 3);
        });
    }

    // A right press on the text of the row showing `text`, as the user opens its actions.
    static void right_press(MainWindow& window, std::string_view text) {
        Shell& shell = window.shell();
        TimelineView& view = window.chat_column().timeline_view();
        // Hands the current state to the widgets, lets pending events run and then paints at once,
        // so that the point asked for below belongs to the rows the shell holds now and not to an
        // earlier layout.
        window.render();
        QApplication::processEvents();
        view.viewport()->repaint();
        const auto& rows = shell.timeline->history.rows;
        const auto found =
            std::ranges::find_if(rows, [&](const TimelineRow& r) { return r.text == text; });
        // A fatal assertion in a helper returns from the helper alone. The caller has to look at
        // HasFatalFailure() itself, as the step loop of the panel test does.
        ASSERT_NE(found, rows.end()) << text;
        const auto point = view.text_point(static_cast<std::size_t>(found - rows.begin()), 0);
        ASSERT_TRUE(point);
        // In a Qt scroll area the viewport is the widget that receives the mouse, so both halves
        // of the click go there.
        QTest::mousePress(view.viewport(), Qt::RightButton, {}, *point);
        QTest::mouseRelease(view.viewport(), Qt::RightButton, {}, *point);
    }

    // A left click on the event actions button with this element ID.
    static void click(MainWindow& window, const QString& id) {
        QWidget* button = window.chat_column().event_actions().findChild<QWidget*>(id);
        // Only a missing or hidden button is refused. One drawn as unavailable is still visible
        // and passes, which lets a test click it and check that nothing happens.
        ASSERT_TRUE(button && button->isVisible()) << id.toStdString();
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }

    // The event actions panel as the window draws it now: its note ("hidden" without a panel)
    // and its buttons in reading order, "id+" for one that acts, "id-" for one drawn with
    // " · n/d".
    static std::pair<std::string, std::string> drawn_panel(MainWindow& window) {
        // Renders first, so the answer describes the present chat state even when no paint has
        // happened since it changed.
        window.render();
        EventActionsPanel& panel = window.chat_column().event_actions();
        if (!panel.isVisible())
            return {"hidden", ""};
        std::vector<Element*> shown;
        // findChildren also returns hidden buttons, such as the deletion question's pair while the
        // ordinary actions are drawn, so visibility is checked one by one.
        for (auto* button : panel.findChildren<Element*>())
            if (button->isVisible())
                shown.push_back(button);
        // Compares top edge first, then left edge: a button at x 200, y 0 comes before one at x 0,
        // y 30, because (0, 200) < (30, 0). The coordinates are relative to the parent, so this
        // order holds for buttons that share one.
        std::ranges::sort(shown, [](const QWidget* a, const QWidget* b) {
            return std::pair(a->y(), a->x()) < std::pair(b->y(), b->x());
        });
        std::string buttons;
        for (const Element* button : shown) {
            if (!buttons.empty())
                buttons += ' ';
            // Availability is read from the accessible name, which carries the suffix: "edit"
            // named "Modifica · n/d" becomes "edit-", and "reply" named "Rispondi" becomes
            // "reply+".
            buttons += button->objectName().toStdString();
            buttons +=
                button->accessibleName().endsWith(QString::fromUtf8(" \u00B7 n/d")) ? '-' : '+';
        }
        return {panel.accessibleDescription().toStdString(), buttons};
    }

    // The request path of one message send. Room IDs contain characters such as "!" and ":", so
    // the ID is encoded to match the path as the server sees it. The same string selects the
    // request to delay and later counts the sends.
    std::string send_path(const std::string& txn) const {
        return "/_matrix/client/v3/rooms/" + mx::percent_encode_component(room) +
               "/send/m.room.message/" + txn;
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
    // The first history arrives through the worker some time after the launch, so nothing about
    // the rows can be read before this wait ends.
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_with_text(shell, "Messaggio 3"); }, wait_ms));
    // Copied by value, because the rows are rebuilt and extended while the test goes on and a
    // pointer to this one would not last.
    const RowIdentity target = row_with_text(shell, "Messaggio 3")->identity;
    ASSERT_EQ(target.kind, RowKind::event);

    // A right press on the message opens its actions: the engine looks the event up and says
    // what the user may do.
    TimelineView& view = window.chat_column().timeline_view();
    window.render();
    QApplication::processEvents();
    view.viewport()->repaint();
    const auto& rows = shell.timeline->history.rows;
    // The index is taken after the repaint and from the same rows the view has just drawn; an
    // index from before could name another row once history moves.
    const auto index = static_cast<std::size_t>(
        std::ranges::find_if(rows, [&](const TimelineRow& r) { return r.identity == target; }) -
        rows.begin());
    const auto point = view.text_point(index, 0);
    ASSERT_TRUE(point);
    QTest::mousePress(view.viewport(), Qt::RightButton, {}, *point);
    QTest::mouseRelease(view.viewport(), Qt::RightButton, {}, *point);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chat.action_target == target; }, wait_ms));
    // Ends on an answer or on a failure status, so a refused lookup is reported at once with its
    // code instead of after the whole 30 s. A status of 255 stands for no failure here and in the
    // checks below.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return chat.lookup || chat.actions_status != 255; }, wait_ms));
    ASSERT_TRUE(chat.lookup) << "lookup failed with " << int(chat.actions_status);
    EXPECT_EQ(chat.lookup->text, "Messaggio 3");
    EXPECT_EQ(chat.lookup->reply, 1);
    EXPECT_EQ(chat.lookup->reaction, 1);

    // A reply from the draft.
    ComposerBuffer composer;
    composer.text = "Ci sono anch'io";
    // The draft leaves the buffer as soon as the reply is accepted for sending, before any
    // confirmation: the text is already empty on the next line, without a wait.
    ASSERT_TRUE(run_chat_element(shell, "reply", composer));
    EXPECT_EQ(composer.text, "");
    // pending_message is cleared on failure as well as on success in what this test accepts, so
    // the status is checked straight after the wait to tell the two apart.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chat.pending_message; }, wait_ms));
    ASSERT_EQ(chat.message_status, 255) << "reply failed";
    ASSERT_EQ(chat.outcomes.size(), 1u);
    // For a confirmed send the outcome is the new event's ID, and that is how the reply's row is
    // found. The size check above guards back() against an empty list.
    const std::string reply_id = *chat.outcomes.back().outcome;
    // The confirmation and the row are awaited separately, since the one does not imply that the
    // other has already been drawn into the history.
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
    // Selects the reply directly in the chat state, without a mouse press; the lookup that follows
    // goes to the engine just the same.
    ASSERT_TRUE(open_event_actions(chat, reply_row));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return chat.lookup || chat.actions_status != 255; }, wait_ms));
    ASSERT_TRUE(chat.lookup);
    EXPECT_EQ(chat.lookup->redaction, 1);
    // Deletion takes two steps. "redact" asks for the permission again and leads to the question,
    // and "confirm-redact" sends. The wait between them is needed because the confirmation is
    // unavailable until that second answer is there.
    ASSERT_TRUE(run_chat_element(shell, "redact", composer));
    ASSERT_TRUE(QTest::qWaitFor([&] { return chat.lookup.has_value(); }, wait_ms));
    ASSERT_TRUE(run_chat_element(shell, "confirm-redact", composer));
    // Checked without a wait: the operation is pending as soon as the element has run. Otherwise
    // the next wait could end at once on an operation that never started.
    ASSERT_TRUE(chat.pending_message);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !chat.pending_message; }, wait_ms));
    ASSERT_EQ(chat.message_status, 255) << "redaction failed";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Looked up again on each poll and tested for null, since the row may change lists or
            // be replaced while the redaction comes in.
            const TimelineRow* row = row_with_id(shell, reply_id);
            return row && row->redacted;
        },
        wait_ms));
    // The deleted row stays findable with its text replaced, and the reaction on the other message
    // is untouched by the redaction.
    EXPECT_EQ(row_with_id(shell, reply_id)->text, "[Messaggio eliminato]");
    EXPECT_EQ(row_with_id(shell, target.id)->reactions_line, "+1 · tu");
}

// What the user sees of the panel, step after step over the real session. Each step is
// something the user does, what the window waits for (the engine's answers), and the panel then.
TEST_F(ChatActionsWindow, TheEventActionsPanelFollowsTheUserAndTheServer) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    Shell& shell = window.shell();
    ChatState& chat = shell.active.chat;
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_with_text(shell, "Messaggio 3"); }, wait_ms));
    // Both identities are copied now, because the steps below run long after these row pointers
    // may have become stale.
    const RowIdentity mine = row_with_text(shell, "Messaggio 3")->identity;
    const RowIdentity theirs = row_with_text(shell, "Messaggio 2")->identity;
    EXPECT_EQ(drawn_panel(window).first, "hidden") << "nothing selected";

    constexpr std::string_view waiting = "Operazione in attesa \u00B7 nessuna conferma server";
    constexpr std::string_view checking = "Verifica permessi\u2026";
    constexpr std::string_view question =
        "Eliminare il messaggio selezionato? Questa azione non si annulla.";
    // These strings list the buttons in reading order, in the form drawn_panel gives. The own
    // message and the other one differ in "edit" alone, and "retry" is unavailable in all three,
    // since it acts only after an unconfirmed operation.
    constexpr std::string_view none_but_close = "reply- thread- edit- redact- react- retry- close+";
    constexpr std::string_view all_mine = "reply+ thread+ edit+ redact+ react+ retry- close+";
    constexpr std::string_view all_theirs = "reply+ thread+ edit- redact+ react+ retry- close+";
    // Builds a wait condition for one row. The row is captured by value and the chat state by
    // reference, so each poll sees the current state. Asking for the target as well as the lookup
    // keeps an answer for another selection from ending the wait.
    const auto selected = [&](const RowIdentity& row) {
        return [&chat, row] { return chat.action_target == row && chat.lookup.has_value(); };
    };
    // Filled in by the reply step and read after the loop to count the sends. It stands outside
    // the table because the steps capture it by reference.
    std::string reply_operation;

    // Either function may be empty. Without act, the step just waits for something already under
    // way. Without until, the panel is checked right after the act, which is how the short-lived
    // states before an answer are caught.
    struct Step {
        std::string_view name;
        std::function<void()> act;
        std::function<bool()> until;
        std::string_view note;
        std::string_view buttons;
    };
    // The order matters: each step starts from the selection, draft and pending operation the one
    // before it left behind, so a step can't be moved or removed alone.
    const Step steps[] = {
        {"a right press selects the message; its permissions are asked for",
         [&] { right_press(window, "Messaggio 3"); }, [&] { return chat.action_target == mine; },
         checking, none_but_close},
        {"an unavailable button does nothing", [&] { click(window, "reply"); }, nullptr, checking,
         none_but_close},
        {"the permissions of the own message arrive", nullptr, selected(mine), "", all_mine},
        {"Elimina asks for the permission again before the question",
         [&] { click(window, "redact"); }, nullptr, checking, "confirm-redact- cancel-redact+"},
        {"then asks the question", nullptr, selected(mine), question,
         "confirm-redact+ cancel-redact+"},
        {"Annulla drops the question", [&] { click(window, "cancel-redact"); }, nullptr, "",
         all_mine},
        {"selecting another message drops a question asked",
         [&] {
             // No wait separates the two, so the other message is selected while the deletion is
             // still being prepared. The panel must then show that message's ordinary actions and
             // no question.
             click(window, "redact");
             right_press(window, "Messaggio 2");
         },
         selected(theirs), "", all_theirs},
        {"a reply of the draft waits for the server, under an answer held back",
         [&] {
             // The operation ID doubles as the transaction ID in the path, so the delay can be
             // aimed at this one request only after the click has produced the ID. It is therefore
             // added in the same act.
             shell.composer.buffer.text = "Arrivo!";
             click(window, "reply");
             ASSERT_TRUE(chat.pending_message);
             reply_operation = chat.pending_message->operation_id;
             // Longer than the action waits, so the reply is not confirmed in time.
             h.server.add_fault({.fault = testing::fault::Delay{7s},
                                 .path = send_path(reply_operation),
                                 .method = "PUT"});
         },
         nullptr, waiting, none_but_close},
        {"not confirmed in time: Riprova", nullptr,
         [&] { return chat.message_status == std::to_underlying(engine::OperationFailure::other); },
         "Operazione non confermata \u00B7 Riprova usa lo stesso ID (anche cambiando stanza)",
         "reply- thread- edit- redact- react- retry+ close+"},
        {"Riprova sends the same operation again", [&] { click(window, "retry"); }, nullptr,
         waiting, none_but_close},
        {"the server confirms it", nullptr, [&] { return !chat.pending_message; }, "", all_theirs},
        {"Rispondi nel thread opens the message's thread and ends the actions",
         [&] { click(window, "thread"); },
         [&] { return shell.thread_panel && shell.thread_panel->thread_root == theirs.id; },
         "hidden", ""},
        {"the own message selected again", [&] { right_press(window, "Messaggio 3"); },
         selected(mine), "", all_mine},
        {"Elimina asks", [&] { click(window, "redact"); }, selected(mine), question,
         "confirm-redact+ cancel-redact+"},
        {"Conferma elimina sends the redaction", [&] { click(window, "confirm-redact"); }, nullptr,
         waiting, none_but_close},
        {"the server confirms it: nothing is left to act on, the panel closes", nullptr,
         [&] { return !chat.pending_message && !chat.action_target; }, "hidden", ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // An assertion that fails inside act ends just that lambda or helper. Without the
        // HasFatalFailure check the loop would go on and report misleading panel differences.
        if (step.act)
            step.act();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        if (step.until) {
            ASSERT_TRUE(QTest::qWaitFor(step.until, wait_ms));
        }
        const auto [note, buttons] = drawn_panel(window);
        EXPECT_EQ(note, step.note);
        EXPECT_EQ(buttons, step.buttons);
        // "other" is allowed because the reply is meant to go unconfirmed in time and leaves that
        // status. A different failure means that the server or the engine refused something, and
        // the later steps would make no sense.
        ASSERT_TRUE(chat.message_status == chat_status_none ||
                    chat.message_status == std::to_underlying(engine::OperationFailure::other))
            << "refused with " << int(chat.message_status);
    }

    // The reply went once, under the operation that was retried; the own message shows deleted.
    EXPECT_EQ(shell.composer.buffer.text, "") << "the draft went with the reply";
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_with_text(shell, "Arrivo!"); }, wait_ms));
    EXPECT_EQ(std::ranges::count_if(shell.timeline->history.rows,
                                    [](const TimelineRow& r) { return r.text == "Arrivo!"; }),
              1);
    // The retry keeps the operation ID and so the path. Had it caused a second request, the count
    // would be 2.
    EXPECT_EQ(std::ranges::count_if(
                  h.server.requests(),
                  [&](const auto& request) { return request.path == send_path(reply_operation); }),
              1)
        << "the retry found the first send on its way";
    // The panel closing and the row turning into a deleted one are two separate results, so the
    // row gets a wait of its own.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const TimelineRow* row = row_with_id(shell, mine.id);
            return row && row->redacted;
        },
        wait_ms));
    EXPECT_EQ(row_with_id(shell, mine.id)->text, "[Messaggio eliminato]");
    EXPECT_FALSE(window.chat_column().event_actions().isVisible())
        << "no actions left open on a deleted message";
}

// The keyboard's way into the actions and out: the context-menu key with the timeline focused
// opens the newest message's actions and puts the keyboard on them; escape closes them and gives
// the keyboard back to the timeline.
TEST_F(ChatActionsWindow, TheContextMenuKeyFocusesTheActionsAndEscapeClosesThem) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    // Waits for activation and not just exposure, because hasFocus() and focusWidget() answer for
    // the active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    Shell& shell = window.shell();
    ASSERT_TRUE(QTest::qWaitFor([&] { return row_with_text(shell, "Messaggio 3"); }, wait_ms));
    // The timeline must hold the rows before the key is pressed, since the key picks the newest of
    // them.
    window.render();
    TimelineView& view = window.chat_column().timeline_view();
    view.setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(view.hasFocus());

    // Shift+F10 is the common keyboard equivalent of the context-menu key. The checks after it do
    // not wait: selection and focus change within the key press, while the permissions are still
    // being asked for.
    QTest::keyClick(&view, Qt::Key_F10, Qt::ShiftModifier);
    ASSERT_TRUE(shell.active.chat.action_target);
    EXPECT_EQ(shell.active.chat.action_target->id, row_with_text(shell, "Messaggio 3")->identity.id)
        << "the newest message";
    EXPECT_TRUE(window.chat_column().event_actions_focused());
    EXPECT_EQ(drawn_panel(window).first, "Verifica permessi\u2026");

    // Escape goes to whichever widget the panel gave the focus to, so the test does not depend on
    // which button that is.
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    QTest::keyClick(focused, Qt::Key_Escape);
    EXPECT_FALSE(shell.active.chat.action_target);
    EXPECT_EQ(drawn_panel(window).first, "hidden");
    EXPECT_TRUE(view.hasFocus());
}

// The offline demonstration has no session: no actions panel, whatever its chat state holds.
TEST(ChatActionsDemo, NoPanelWithoutASession) {
    // Built without launch(), so there is no worker and no account behind the window.
    MainWindow window;
    window.resize(1120, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    Shell& shell = window.shell();
    ASSERT_FALSE(shell.nav.has_account);
    // Both a selection and a failure status are put into the state, things that would give a
    // signed-in window a panel. What keeps it hidden is the missing session.
    ASSERT_TRUE(open_event_actions(
        shell.active.chat, RowIdentity{RowKind::event, "$m", shell.nav.open_room.room_id, 0}));
    shell.active.chat.message_status = std::to_underlying(engine::OperationFailure::other);
    window.render();
    EXPECT_FALSE(window.chat_column().event_actions().isVisible());
    EXPECT_TRUE(window.chat_column().timeline_view().isVisible());
}

} // namespace
} // namespace pomeli

// The tests create widgets, so they start through the shared widget runner instead of GoogleTest's
// stock main.
int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
