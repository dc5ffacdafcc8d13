// The delivery controls of a signed-in room's failed rows on the offscreen platform: which
// controls a failure shows, and what their clicks do to the account's outgoing messages when
// no session holds the message.
#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/outbox_state.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pomeli {
namespace {

// Checks that the controls drawn for a failed message agree with what the outbox allows. FailedRow
// queues a message, applies a failure to it, merges the resulting echo into an empty timeline and
// renders that. The test, the timeline state and the view work on one shared OutboxState, so the
// effect of a click can be read back from the rig. The rig paints after showing the window and
// after each click, before element rectangles are asked for again.
const domain::RoomKey room{"!gita:example.org", 2};

// A signed-in room whose only row is the echo of a message that failed with `kind`.
struct FailedRow {
    explicit FailedRow(engine::SendFailureKind kind, bool maybe_on_server = false) {
        ComposerBuffer composer;
        composer.text = "foto.png";
        std::optional<ComposerAttachment> none;
        EXPECT_TRUE(outbox_queue_send(*outbox, room, "t1", composer, none, {}));
        // With the queue empty here, the single request the retry test finds later can only come
        // from the retry.
        outbox->queue.clear(); // handed to the engine
        EXPECT_TRUE(outbox_apply_reply(
            *outbox, engine::outbox_report::Outcome{
                         room, "t1", engine::send_outcome::Failed{kind, maybe_on_server}}));

        RoomHistory history;
        history.room = room;
        state = std::make_shared<TimelineState>(new_timeline_state(std::move(history), true));
        // The view is given just the timeline state, so this pointer is how its clicks reach the
        // outgoing messages.
        state->outbox = outbox;
        timeline_merge_echoes(*state, room_echoes(*outbox, room), true);

        window.resize(800, 600);
        view = new TimelineView(&window);
        view->setGeometry(0, 0, 800, 600);
        view->render(state, default_palette());
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        paint();
    }
    // processEvents() lets pending work from a click run first; repaint() then draws at once,
    // where update() would only schedule it.
    void paint() {
        QApplication::processEvents();
        view->viewport()->repaint();
    }
    bool shows(const char* id) const { return view->element_rect(id).has_value(); }
    // A missing control ends this helper, not the calling test, which goes on to its own checks.
    void click(const char* id) {
        const auto box = view->element_rect(id);
        ASSERT_TRUE(box.has_value()) << id;
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, box->center());
        paint();
    }

    std::shared_ptr<OutboxState> outbox = std::make_shared<OutboxState>(new_outbox_state());
    std::shared_ptr<TimelineState> state;
    QWidget window;
    // Owned by `window`, its Qt parent, which is destroyed before the state and the outbox
    // declared above it.
    TimelineView* view = nullptr;
};

TEST(OutboxRows, AFailedRowOffersRetryUnlessTooLargeAndCancelUnlessTheServerMayHoldIt) {
    struct Case {
        const char* name;
        engine::SendFailureKind kind;
        bool maybe_on_server;
        bool retry;
        bool cancel;
    };
    // The two controls depend on different inputs: the kind decides the retry, maybe_on_server the
    // cancel. The last case has kind `other` with maybe_on_server true, so it keeps the retry and
    // loses the cancel.
    const Case cases[] = {
        {"refused by the server", engine::SendFailureKind::other, false, true, true},
        {"session gone", engine::SendFailureKind::room_unavailable, false, true, true},
        {"too large for the server", engine::SendFailureKind::too_large, false, false, true},
        {"its answer never came", engine::SendFailureKind::other, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailedRow rig(c.kind, c.maybe_on_server);
        ASSERT_EQ(rig.state->history.rows.size(), 1u);
        EXPECT_EQ(rig.state->history.rows[0].delivery_state, DeliveryState::failed);
        EXPECT_EQ(rig.shows("demo-delivery:0"), c.retry);
        EXPECT_EQ(rig.shows("delivery-refused:0"), !c.retry)
            << "\"File troppo grande per il server\" stands in for the retry";
        EXPECT_EQ(rig.shows("demo-cancel:0"), c.cancel);
        EXPECT_EQ(rig.shows("delivery-note:0"), !c.cancel) << "it says why there is no cancel";
        // Asked of the outbox directly, because a row without the control has nothing to click:
        // the outbox must refuse by itself what the view hides. It comes last since a successful
        // cancel removes the echo.
        EXPECT_EQ(outbox_cancel_echo(*rig.outbox, room, "t1"), c.cancel);
        EXPECT_EQ(room_echoes(*rig.outbox, room).empty(), c.cancel);
    }
}

TEST(OutboxRows, RetryQueuesTheMessageAgainAndItsRowTurnsPendingWithoutControls) {
    FailedRow rig(engine::SendFailureKind::other);
    rig.click("demo-delivery:0");
    ASSERT_EQ(rig.outbox->queue.size(), 1u);
    EXPECT_EQ(rig.outbox->queue.front().transaction_id, "t1");
    // Still one row: the retry changes the existing echo and adds no second one.
    ASSERT_EQ(rig.state->history.rows.size(), 1u);
    EXPECT_EQ(rig.state->history.rows[0].delivery_state, DeliveryState::pending);
    EXPECT_FALSE(rig.shows("demo-delivery:0"));
    EXPECT_FALSE(rig.shows("demo-cancel:0"));
}

TEST(OutboxRows, CancelRemovesTheRowAndItsEcho) {
    // Too large is the kind that offers no retry, so cancelling is the one control left on this
    // row.
    FailedRow rig(engine::SendFailureKind::too_large);
    rig.click("demo-cancel:0");
    EXPECT_TRUE(rig.state->history.rows.empty());
    EXPECT_TRUE(room_echoes(*rig.outbox, room).empty());
    EXPECT_TRUE(rig.outbox->failures.empty());
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
