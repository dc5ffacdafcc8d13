// An account's outgoing messages in the pump over real outbox channels: a background account's
// tick applies its reports and hands its queued messages on, and the account's retry and cancel
// reach the worker's control slot once the worker is attached.
#include "dezazo-rurodir/src/app/account_state.hpp"
#include "dezazo-rurodir/src/app/shell.hpp"

#include <gtest/gtest.h>

namespace pomeli {
namespace {

constexpr AccountId account = 4;
const RoomKey room{"!gita:example.org", account};

// The worker's ends of an account's outbox pair.
struct OutboxWorker {
    engine::ChannelReceiver<engine::OutboxRequest> requests;
    engine::ChannelSender<engine::OutboxReport> reports;
};

// Makes two channels with room for 8 entries, puts the account's ends into link.outbox and returns
// the opposite ends. The test then plays the worker itself: it reads requests and sends reports by
// hand, with no thread running.
OutboxWorker attach_outbox(engine::WorkerLink& link) {
    auto [requests_tx, requests_rx] = engine::make_channel<engine::OutboxRequest>(8);
    auto [reports_tx, reports_rx] = engine::make_channel<engine::OutboxReport>(8);
    link.outbox.emplace(engine::OutboxPair{std::move(requests_tx), std::move(reports_rx)});
    return OutboxWorker{std::move(requests_rx), std::move(reports_tx)};
}

// Queues a fixed text without attachment. The composer is made anew on each call, so calls differ
// just in the transaction id, which later ties a report to its message.
bool send(AccountState& state, std::string txn) {
    ComposerBuffer composer;
    composer.text = "ciao";
    std::optional<ComposerAttachment> none;
    return outbox_queue_send(*state.outbox, room, std::move(txn), composer, none, {});
}

TEST(AccountOutbox, ABackgroundTickAppliesReportsInOrderAndHandsQueuedMessagesOn) {
    AccountState state = new_account_state(account, {}, engine::new_worker_link());
    OutboxWorker worker = attach_outbox(state.link);
    ASSERT_TRUE(send(state, "a"));
    ASSERT_TRUE(send(state, "b"));

    // The first tick moves the whole queue into the request channel. The loop below drains it
    // until try_recv comes back empty, so it also catches a message handed on twice or out of
    // order.
    tick_account_state(state);
    EXPECT_TRUE(state.outbox->queue.empty());
    std::vector<std::string> handed;
    while (auto request = worker.requests.try_recv())
        handed.push_back(request->transaction_id);
    EXPECT_EQ(handed, (std::vector<std::string>{"a", "b"}));

    namespace outcome = engine::send_outcome;
    // Both reports for "a" wait in the channel before the next tick, so a single tick has to apply
    // them in sending order: Failed, then Sent. Taken the other way round, "a" would end as
    // failed.
    ASSERT_TRUE(worker.reports.try_send(engine::outbox_report::Outcome{
        room, "a", outcome::Failed{engine::SendFailureKind::other}}));
    ASSERT_TRUE(
        worker.reports.try_send(engine::outbox_report::Outcome{room, "a", outcome::Sent{"$a"}}));
    ASSERT_TRUE(worker.reports.try_send(engine::outbox_report::Outcome{
        room, "b", outcome::Failed{engine::SendFailureKind::too_large}}));
    tick_account_state(state);
    const auto& echoes = room_echoes(*state.outbox, room);
    // Echoes outlive the emptied queue and keep the order of sending, so index 0 is "a" and index
    // 1 is "b". The assertion stops the test before it would index a shorter list.
    ASSERT_EQ(echoes.size(), 2u);
    EXPECT_EQ(echoes[0].state, domain::EchoState::sent) << "the later report wins";
    EXPECT_EQ(echoes[1].state, domain::EchoState::failed);
    EXPECT_TRUE(send_failed_too_large(*state.outbox, room, "b"));
}

TEST(AccountOutbox, TheOutboxTakesTheSlotOfTheWorkerAttachedToTheLink) {
    AccountState state = new_account_state(account, {}, engine::new_worker_link());
    EXPECT_TRUE(state.outbox->slot.same_slot(state.link.outbox_slot));
    // A worker attached later brings its own slot; the next pass follows it.
    state.link.outbox_slot = engine::OutboxControlSlot{};
    // The pass returns false because there is nothing to send or apply, yet it must still have
    // taken over the new slot.
    EXPECT_FALSE(pump_account_outbox(state, {}));
    EXPECT_TRUE(state.outbox->slot.same_slot(state.link.outbox_slot));
}

TEST(AccountOutbox, WithoutAWorkerQueuedMessagesWaitAndAClosedOneFailsThem) {
    AccountState state = new_account_state(account, {}, engine::new_worker_link());
    ASSERT_TRUE(send(state, "a"));
    // With no outbox pair in the link the message is neither sent nor failed; it stays queued for
    // a worker that may come later.
    EXPECT_FALSE(pump_account_outbox(state, {}));
    EXPECT_EQ(state.outbox->queue.size(), 1u);

    OutboxWorker worker = attach_outbox(state.link);
    // The pair is now present but its receiving end is closed, which the pump must tell apart from
    // having no worker: the pass returns true and "a" gets a failure text.
    worker.requests.close();
    EXPECT_TRUE(pump_account_outbox(state, {}));
    EXPECT_EQ(delivery_failure_text(*state.outbox, room, "a"), "Invio non confermato · Matrix");
}

TEST(SendComposerDraft, TheDemonstrationAddsTheTypedTextToItsRoomAndNothingElse) {
    ShellLaunch launch;
    Shell shell = new_shell(launch, {});
    ASSERT_TRUE(shell.timeline);
    // Counted beforehand, so the checks hold however many rows the demonstration starts with.
    const std::size_t rows = shell.timeline->history.rows.size();
    ComposerBuffer composer;
    composer.text = " ciao demo ";
    std::optional<ComposerAttachment> attachment;
    std::vector<Mention> mentions;
    ASSERT_TRUE(send_composer_draft(shell, composer, attachment, mentions));
    ASSERT_EQ(shell.timeline->history.rows.size(), rows + 1);
    EXPECT_EQ(shell.timeline->history.rows.back().text, " ciao demo ");
    EXPECT_EQ(composer.text, "");
    EXPECT_TRUE(shell.active.outbox->echoes.empty()) << "no outbox without an account";

    // Blank text is refused, although the spaces around " ciao demo " were kept above: blanks
    // decide whether there is anything to send and are not trimmed from what is sent.
    composer.text = "   ";
    EXPECT_FALSE(send_composer_draft(shell, composer, attachment, mentions));
    EXPECT_EQ(shell.timeline->history.rows.size(), rows + 1);
}

} // namespace
} // namespace pomeli
