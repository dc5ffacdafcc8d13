// The composer in the window: typed in the offline demonstration, a message joins the fixture
// room as a local echo whose delivery controls work; typed over a real session it reaches the
// fixture homeserver once; the thread panel's own composer turns its text into a thread reply;
// the composer follows the opened room, parking its draft.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/composer/composer_view.hpp"
#include "dezazo-rurodir/src/composer/composer_widget.hpp"
#include "dezazo-rurodir/src/timeline/thread_panel.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"
#include "dezazo-rurodir/tests/support/signed_in_window.hpp"
#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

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

// The upper limit for waits on the fixture server. qWaitFor returns as soon as its condition
// holds, so the full 30 seconds pass only in a failing run.
constexpr int wait_ms = 30'000;

// Position of the first row with exactly this text, or nothing when no timeline is open or no row
// matches. The index is good until the rows change, so a caller that waits looks it up again.
std::optional<std::size_t> index_of(const Shell& shell, std::string_view text) {
    if (!shell.timeline)
        return std::nullopt;
    const auto& rows = shell.timeline->history.rows;
    const auto found =
        std::ranges::find_if(rows, [&](const TimelineRow& row) { return row.text == text; });
    if (found == rows.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - rows.begin());
}

// Types into a composer the way the keyboard does: a click on its editor, the characters, Enter.
void type_and_send(composer_view::ComposerWidget& composer, const QString& text) {
    QWidget& editor = composer.editor();
    // An ASSERT in a helper leaves the helper, not the test. The test goes on and fails at its own
    // next check.
    ASSERT_TRUE(editor.isVisible());
    QTest::mouseClick(&editor, Qt::LeftButton, {}, QPoint(4, editor.height() / 2));
    // The keys below are sent to the editor directly, but the composer keeps its own record of the
    // focus, so the click must have taken effect first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor.hasFocus(); }));
    QTest::keyClicks(&editor, text);
    QTest::keyClick(&editor, Qt::Key_Return);
}

struct DemoWindow {
    // The window has to be exposed and active before clicks can move the focus. The render and the
    // event pass then settle the layout, so tests can use the widgets' sizes at once.
    DemoWindow() {
        window.resize(1120, 760);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        window.render();
        QApplication::processEvents();
    }
    // The box of a row's control once the timeline has drawn it.
    std::optional<QRect> control(std::size_t index, const char* id) {
        // The timeline paints its controls itself rather than using child widgets, so their boxes
        // are known after a repaint. The id joins the name and the row, such as "demo-delivery:4"
        // for row 4, and the box is in viewport coordinates.
        window.render();
        TimelineView& view = window.chat_column().timeline_view();
        view.viewport()->repaint();
        return view.element_rect(QString(id) + ":" + QString::number(index));
    }

    // A default launch carries no session, which opens the offline demonstration.
    MainWindow window{ShellLaunch{}};
};

TEST(ComposerWindow, OfflineATypedMessageIsTheDemoEchoWithItsDeliveryControls) {
    DemoWindow demo;
    Shell& shell = demo.window.shell();
    ASSERT_TRUE(shell.timeline);
    EXPECT_FALSE(shell.composer.online);
    composer_view::ComposerWidget& composer = demo.window.composer_widget();
    ASSERT_TRUE(composer.isVisible());
    EXPECT_FALSE(composer.findChild<QWidget*>("composer-attach")->isVisible())
        << "the demonstration's composer has no tool buttons";

    // No wait is needed between sending and looking for the row: the echo is added while the Enter
    // key is handled.
    type_and_send(composer, "Ciao dalla demo");
    const auto index = index_of(shell, "Ciao dalla demo");
    ASSERT_TRUE(index);
    const TimelineRow& row = shell.timeline->history.rows[*index];
    EXPECT_EQ(row.identity.kind, RowKind::local);
    EXPECT_EQ(row.delivery_state, DeliveryState::pending);
    EXPECT_EQ(shell.composer.buffer.text, "") << "an offline send takes the draft at once";

    // The echo's control fails it as the server would, and its retry makes it pending again.
    const auto fail = demo.control(*index, "demo-delivery");
    ASSERT_TRUE(fail);
    // The click goes to the viewport, at the centre of the painted box, since there is no widget
    // to click.
    QTest::mouseClick(demo.window.chat_column().timeline_view().viewport(), Qt::LeftButton, {},
                      fail->center());
    EXPECT_EQ(shell.timeline->history.rows[*index].delivery_state, DeliveryState::failed);
    // Asked for again because the row was redrawn in its failed state and its control may have
    // moved.
    const auto retry = demo.control(*index, "demo-delivery");
    ASSERT_TRUE(retry);
    QTest::mouseClick(demo.window.chat_column().timeline_view().viewport(), Qt::LeftButton, {},
                      retry->center());
    EXPECT_EQ(shell.timeline->history.rows[*index].delivery_state, DeliveryState::pending);
}

TEST(ComposerWindow, TheThreadPanelsComposerSendsAReplyOfTheThread) {
    DemoWindow demo;
    Shell& shell = demo.window.shell();
    ASSERT_TRUE(shell.timeline && !shell.timeline->history.rows.empty());
    // The panel is set in the model alone; the render that follows creates its composer widget, so
    // the pointer is fetched after it.
    shell.thread_panel =
        open_thread_panel(*shell.timeline_room, shell.timeline->history.rows.back());
    demo.window.render();
    composer_view::ComposerWidget* composer = demo.window.thread_composer_widget();
    ASSERT_NE(composer, nullptr);
    EXPECT_FALSE(shell.thread_composer->online);
    EXPECT_TRUE(QTest::qWaitFor([&] { return composer->editor().hasFocus(); }))
        << "a new thread panel takes the keyboard in its composer";

    type_and_send(*composer, "Risposta nel thread");
    // The reply waits in the panel's own list, and the room's timeline is checked separately to
    // stay without it.
    ASSERT_EQ(shell.thread_panel->outgoing.size(), 1u);
    EXPECT_EQ(shell.thread_panel->outgoing[0].text, "Risposta nel thread");
    EXPECT_EQ(shell.thread_composer->buffer.text, "");
    EXPECT_FALSE(index_of(shell, "Risposta nel thread")) << "not a message of the room";

    // Closing the panel drops its composer with it.
    shell.thread_panel.reset();
    demo.window.render();
    EXPECT_EQ(demo.window.thread_composer_widget(), nullptr);
    EXPECT_FALSE(shell.thread_composer);
}

TEST(ComposerWindow, TabLeavesTheComposerForTheMenuButtonAndShiftTabForTheTimeline) {
    DemoWindow demo;
    QWidget& editor = demo.window.composer_widget().editor();
    QTest::mouseClick(&editor, Qt::LeftButton, {}, QPoint(4, editor.height() / 2));
    // The text gives the composer something to send, which makes the send button the stop after
    // the editor.
    QTest::keyClicks(&editor, "ciao");
    QTest::keyClick(&editor, Qt::Key_Tab);
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "composer-submit");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "rail-menu") << "past the last stop";

    // Back to the editor, the first stop, so that a single Backtab leaves the composer at its
    // other end.
    QTest::mouseClick(&editor, Qt::LeftButton, {}, QPoint(4, editor.height() / 2));
    QTest::keyClick(&editor, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "timeline-text");
    // The model must drop its focus along with Qt, or a later render could pull the keyboard back.
    EXPECT_FALSE(demo.window.shell().composer.focus);
}

TEST(ComposerWindow, AnotherRoomParksTheDraftAndBringsItBackOnReturn) {
    DemoWindow demo;
    Shell& shell = demo.window.shell();
    QWidget& editor = demo.window.composer_widget().editor();
    QTest::mouseClick(&editor, Qt::LeftButton, {}, QPoint(4, editor.height() / 2));
    QTest::keyClicks(&editor, "bozza");
    // A copy, not a reference: opening the other room changes shell.composer.room, and the first
    // key is still needed for the comparison.
    const RoomKey first = shell.composer.room;
    auto& sidebar = shell.nav.sidebar;
    ASSERT_GE(sidebar.rooms.size(), 2u);
    // Any room but the open one will do, as long as it is neither an invitation nor a space.
    const auto other = std::ranges::find_if(sidebar.rooms, [&](const RoomEntry& e) {
        return e.key() != first && !e.summary.is_invite && !e.summary.is_space;
    });
    ASSERT_NE(other, sidebar.rooms.end());
    const std::size_t first_index = *sidebar.selected_index;
    // The selection is an index into the list, so the iterator is turned into its distance from
    // the start.
    sidebar.selected_index = static_cast<std::size_t>(other - sidebar.rooms.begin());
    demo.window.open_selected_room();
    demo.window.render();
    EXPECT_EQ(shell.composer.room, other->key());
    EXPECT_EQ(shell.composer.buffer.text, "");

    // Returning goes through the same two calls as leaving, and the draft must come back from
    // where the switch put it.
    sidebar.selected_index = first_index;
    demo.window.open_selected_room();
    demo.window.render();
    EXPECT_EQ(shell.composer.buffer.text, "bozza");
}

constexpr AccountId account = 7;

class ComposerSessionWindow : public testwidgets::SignedInWindow {
  protected:
    ComposerSessionWindow() : SignedInWindow(account) {
        // Signing in comes first because the account builder needs the user id. The room is on the
        // server before a test opens its window.
        sign_in();
        h.server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, h.user_id);
            const std::string bruno = anna.other_user("bruno", "Bruno");
            room = anna.named_room("Gita", {bruno}, 3);
        });
    }

    // The bodies of the room's messages on the server with this text.
    std::size_t held(const std::string& body) {
        // Counts over the server's own events rather than the window's rows, so a message sent
        // twice shows up as 2 even if the timeline merges the copies. Events without content are
        // skipped, and a missing body counts as an empty text.
        std::size_t n = 0;
        h.server.with_state([&](testing::HomeserverState& state) {
            for (const auto& stored : state.data.rooms.at(room).events)
                if (stored.event.contains("content") &&
                    stored.event["content"].value("body", std::string()) == body)
                    ++n;
        });
        return n;
    }

    std::string room;
};

TEST_F(ComposerSessionWindow, ATypedMessageReachesTheServerOnceAndLeavesTheComposerEmpty) {
    MainWindow window(launch());
    window.resize(1120, 760);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    Shell& shell = window.shell();
    // The last of the room's three messages shows that the history has arrived, so the composer is
    // used on an open room.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return index_of(shell, "Messaggio 3").has_value(); }, wait_ms));
    EXPECT_TRUE(shell.composer.online);
    window.render();
    QApplication::processEvents();

    type_and_send(window.composer_widget(), "Dal composer");
    const auto index = index_of(shell, "Dal composer");
    ASSERT_TRUE(index) << "the echo shows before the server answers";
    EXPECT_EQ(shell.timeline->history.rows[*index].delivery_state, DeliveryState::pending);
    EXPECT_EQ(shell.composer.buffer.text, "") << "queued, the draft is gone";
    // With no undo steps left, Ctrl+Z cannot bring the sent text back into the draft.
    EXPECT_TRUE(shell.composer.buffer.undo.empty());

    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Looked up on each try, because the server's answer may change the rows and move the
            // message.
            const auto i = index_of(shell, "Dal composer");
            return i && shell.timeline->history.rows[*i].delivery_state == DeliveryState::on_server;
        },
        wait_ms));
    EXPECT_EQ(held("Dal composer"), 1u);
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
