// The desktop side of outgoing messages over real outbox channels: what a send queues and
// refuses, the order requests reach the engine in, how reports change the echoes and their
// failure texts, and retries and cancels with and without a session holding the message.
#include "dezazo-rurodir/src/timeline/outbox_state.hpp"

#include "zidaru-zozado/src/outbox/outbox.hpp"
#include "zidaru-zozado/src/outbox/outbox_control.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace pomeli {
namespace {

using domain::EchoState;
using engine::SendFailureKind;
namespace outcome = engine::send_outcome;
namespace change = engine::echo_change;

// Takes a message through its states with the test in the engine's place. A send adds a request to
// the queue and an echo to its room, outbox_flush() moves requests into a channel in order, and
// reports and updates then mark the echo sent or failed, edit it or remove it. Retry and cancel
// start from that echo and go through the session when it holds the message, otherwise through the
// queue. Mentions and failures are kept beside the echoes under room and transaction ID, and have
// to disappear when they no longer apply. Several tests clear the queue by hand in place of a
// flush.
constexpr domain::AccountId account = 3;
const domain::RoomKey room{"!gita:example.org", account};
constexpr std::string_view not_confirmed = "Invio non confermato · Matrix";

// The caret goes to the end of the text. The size is read before the text is moved into the
// buffer.
ComposerBuffer draft(std::string text) {
    ComposerBuffer buffer;
    buffer.selection = ComposerRange{text.size(), text.size()};
    buffer.text = std::move(text);
    return buffer;
}

// The three bytes are mere cargo, not a playable recording; the 1500 comes out again as the
// request's duration_ms.
ComposerAttachment voice_note() {
    return ComposerAttachment{"nota-vocale.wav", {1, 2, 3}, VoiceClip{{0.5f, 1.0f}, 1500}};
}

// Sends `text` under `txn` with no attachment and no mentions.
bool send(OutboxState& outbox, std::string txn, std::string text) {
    ComposerBuffer composer = draft(std::move(text));
    std::optional<ComposerAttachment> none;
    return outbox_queue_send(outbox, room, std::move(txn), composer, none, {});
}

// The result points into the outbox's own list, so the tests look the echo up again after each
// change instead of keeping the pointer.
const domain::LocalEcho* echo(const OutboxState& outbox, std::string_view txn) {
    for (const auto& item : room_echoes(outbox, room))
        if (item.transaction_id == txn)
            return &item;
    return nullptr;
}

// Leaves maybe_on_server at its default by naming only the kind.
engine::outbox_report::Outcome failed(std::string txn, SendFailureKind kind) {
    return {room, std::move(txn), outcome::Failed{kind}};
}

engine::outbox_report::Outcome sent(std::string txn, std::string event_id) {
    return {room, std::move(txn), outcome::Sent{std::move(event_id)}};
}

// try_recv() does not wait, so this takes what is in the channel now, in order, and leaves it
// empty for the next flush.
std::vector<std::string> drain(engine::ChannelReceiver<engine::OutboxRequest>& receiver) {
    std::vector<std::string> ids;
    while (auto request = receiver.try_recv())
        ids.push_back(request->transaction_id);
    return ids;
}

TEST(OutboxQueueSend, RefusesWhatCannotGoAndLeavesTheComposerAlone) {
    struct Case {
        const char* name;
        std::string text;
        std::string txn;
        bool locked = false;
        bool composing = false;
    };
    // Each case breaks one condition and is otherwise fit to send. The white space case includes a
    // no-break space, which a check for ASCII blanks alone would take for text.
    const Case cases[] = {
        {"empty draft without attachment", "", "a1"},
        {"only white space without attachment", " \n\u00A0", "a1"},
        {"draft locked by a reply on its way", "ciao", "a1", true},
        {"an input method still composing", "ciao", "a1", false, true},
        {"empty transaction ID", "ciao", ""},
        {"transaction ID the room has already", "ciao", "dup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutboxState outbox = new_outbox_state();
        // Occupies the ID "dup" for the last case, and is the one request and one echo that the
        // counts below expect to find unchanged.
        ASSERT_TRUE(send(outbox, "dup", "prima"));
        ComposerBuffer composer = draft(c.text);
        composer.locked = c.locked;
        if (c.composing)
            composer.marked_range = ComposerRange{0, 1};
        // Copied after the lock and the marked range are set, so the comparison also shows that a
        // refusal leaves those alone.
        const ComposerBuffer before = composer;
        std::optional<ComposerAttachment> none;
        EXPECT_FALSE(outbox_queue_send(outbox, room, c.txn, composer, none, {}));
        EXPECT_EQ(composer, before);
        EXPECT_EQ(outbox.queue.size(), 1u);
        EXPECT_EQ(room_echoes(outbox, room).size(), 1u);
    }
}

TEST(OutboxQueueSend, QueuesTheDraftAsTypedWithItsEchoAndEmptiesTheComposer) {
    OutboxState outbox = new_outbox_state();
    ComposerBuffer composer = draft(" ciao @bruno ");
    // Gives the undo history something to lose; without it the check that it is empty would prove
    // nothing.
    composer.undo.push_back(ComposerSnapshot{"", {}});
    std::optional<ComposerAttachment> none;
    const std::vector<engine::Mention> mentions{{"@bruno:example.org", "@bruno"}};
    ASSERT_TRUE(outbox_queue_send(outbox, room, "t1", composer, none, mentions));

    EXPECT_EQ(composer.text, "");
    EXPECT_TRUE(composer.undo.empty());
    ASSERT_EQ(outbox.queue.size(), 1u);
    // The spaces around the text stay in the request: white space counts when deciding whether a
    // draft is empty, but is not trimmed from what is sent.
    EXPECT_EQ(outbox.queue[0],
              (engine::OutboxRequest{room, "t1", " ciao @bruno ", mentions, std::nullopt}));
    ASSERT_NE(echo(outbox, "t1"), nullptr);
    EXPECT_EQ(echo(outbox, "t1")->body, " ciao @bruno ");
    EXPECT_EQ(echo(outbox, "t1")->state, EchoState::pending);
    // Held apart from the request, which leaves the queue on its way to the engine, so that a
    // retry can build the same request again.
    EXPECT_EQ(outbox.mentions.at({room, "t1"}), mentions);
    EXPECT_TRUE(outbox.attachments.empty());
}

TEST(OutboxQueueSend, SpacesWithAnAttachmentShowTheFileNameAndTakeTheAttachment) {
    OutboxState outbox = new_outbox_state();
    ComposerBuffer composer = draft("   ");
    std::optional<ComposerAttachment> attachment = voice_note();
    ASSERT_TRUE(outbox_queue_send(outbox, room, "v1", composer, attachment, {}));

    EXPECT_FALSE(attachment) << "the attachment goes with the message";
    EXPECT_EQ(composer.text, "") << "no spaces left for the next message";
    ASSERT_NE(echo(outbox, "v1"), nullptr);
    // The echo falls back to the file name because the text is blank, while the request below
    // still carries the three spaces as typed.
    EXPECT_EQ(echo(outbox, "v1")->body, "nota-vocale.wav");
    ASSERT_EQ(outbox.queue.size(), 1u);
    EXPECT_EQ(outbox.queue[0].text, "   ");
    ASSERT_TRUE(outbox.queue[0].attachment);
    EXPECT_EQ(outbox.queue[0].attachment->file_name, "nota-vocale.wav");
    EXPECT_EQ(outbox.queue[0].attachment->duration_ms, 1500u);
}

TEST(OutboxQueueSend, TheNinthWaitingSendIsRefusedAndTheComposerKeepsItsDraft) {
    OutboxState outbox = new_outbox_state();
    // The queue takes eight: q0 to q7 fill it, so q8 is refused although its ID is new and its
    // draft is good.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(send(outbox, "q" + std::to_string(i), "messaggio"));
    ComposerBuffer composer = draft("il nono");
    std::optional<ComposerAttachment> attachment = voice_note();
    EXPECT_FALSE(outbox_queue_send(outbox, room, "q8", composer, attachment, {}));
    EXPECT_EQ(composer.text, "il nono");
    // The attachment is taken only by a send that succeeds, so the user can try again with the
    // same one.
    EXPECT_TRUE(attachment);
    EXPECT_EQ(echo(outbox, "q8"), nullptr);

    auto [tx, rx] = engine::make_channel<engine::OutboxRequest>(8);
    // The result does not say whether requests moved: it is false here with eight handed on, and
    // true in the closed channel test, where echoes turn to failed.
    EXPECT_FALSE(outbox_flush(outbox, &tx));
    EXPECT_EQ(drain(rx).size(), 8u);
    // The same ID works now, since the refused attempt left no trace of it.
    EXPECT_TRUE(outbox_queue_send(outbox, room, "q8", composer, attachment, {}))
        << "room again once the pump handed the others on";
}

TEST(OutboxFlush, AFullChannelKeepsTheOrderForTheNextPass) {
    OutboxState outbox = new_outbox_state();
    for (const char* txn : {"a", "b", "c"})
        ASSERT_TRUE(send(outbox, txn, txn));
    // Room for two of the three requests: a and b go over, c stays at the front of the queue. Then
    // d is queued behind c, and the second flush sends c before d, so a full channel neither loses
    // nor reorders messages.
    auto [tx, rx] = engine::make_channel<engine::OutboxRequest>(2);
    outbox_flush(outbox, &tx);
    ASSERT_EQ(outbox.queue.size(), 1u);
    EXPECT_EQ(outbox.queue.front().transaction_id, "c");
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(send(outbox, "d", "d"));
    outbox_flush(outbox, &tx);
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"c", "d"}));
    EXPECT_TRUE(outbox.queue.empty());

    ASSERT_TRUE(send(outbox, "e", "e"));
    EXPECT_FALSE(outbox_flush(outbox, nullptr));
    EXPECT_EQ(outbox.queue.size(), 1u) << "without a worker the request waits";
}

TEST(OutboxFlush, AClosedChannelFailsEveryQueuedMessageAsRoomUnavailable) {
    OutboxState outbox = new_outbox_state();
    ASSERT_TRUE(send(outbox, "a", "uno"));
    ASSERT_TRUE(send(outbox, "b", "due"));
    auto [tx, rx] = engine::make_channel<engine::OutboxRequest>(8);
    // Closed before the first flush, so neither request gets across. Both must end as failed
    // echoes, since requests left in the queue would stay pending with nobody to take them.
    rx.close();
    EXPECT_TRUE(outbox_flush(outbox, &tx));
    EXPECT_TRUE(outbox.queue.empty());
    for (const char* txn : {"a", "b"}) {
        SCOPED_TRACE(txn);
        ASSERT_NE(echo(outbox, txn), nullptr);
        EXPECT_EQ(echo(outbox, txn)->state, EchoState::failed);
        EXPECT_EQ(outbox.failures.at({room, txn}), SendFailureKind::room_unavailable);
        // A closed channel reads to the user like any unconfirmed send, and as it is not a size
        // failure the retry stays open.
        EXPECT_EQ(delivery_failure_text(outbox, room, txn), not_confirmed);
        EXPECT_FALSE(send_failed_too_large(outbox, room, txn));
    }
}

TEST(OutboxApplyReply, FailuresGiveTheirTextsAndTooLargeRefusesTheRetry) {
    struct Case {
        const char* name;
        SendFailureKind kind;
        std::string_view text;
        bool retry;
    };
    // The last column is both the expected result of the retry and the opposite of
    // send_failed_too_large(): the same file would be too large again, while the other kinds may
    // succeed later.
    const Case cases[] = {
        {"too large", SendFailureKind::too_large, "File troppo grande per il server", false},
        {"encryption", SendFailureKind::encryption_failed,
         "Cifratura non riuscita · nessun invio in chiaro", true},
        {"room unavailable", SendFailureKind::room_unavailable, not_confirmed, true},
        {"other", SendFailureKind::other, not_confirmed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutboxState outbox = new_outbox_state();
        ASSERT_TRUE(send(outbox, "f", "file"));
        outbox.queue.clear(); // handed to the engine
        EXPECT_EQ(delivery_failure_text(outbox, room, "f"), std::nullopt) << "pending";
        ASSERT_TRUE(outbox_apply_reply(outbox, failed("f", c.kind)));
        // The text and the size flag are read before the retry, because a retry that is accepted
        // clears the recorded failure.
        EXPECT_EQ(delivery_failure_text(outbox, room, "f"), c.text);
        EXPECT_EQ(send_failed_too_large(outbox, room, "f"), !c.retry);
        EXPECT_EQ(outbox_retry_echo(outbox, room, "f"), c.retry);
        EXPECT_EQ(echo(outbox, "f")->state, c.retry ? EchoState::pending : EchoState::failed);
        // The queue was emptied above, so a count of 1 is the retried request and 0 means the
        // refusal queued nothing.
        EXPECT_EQ(outbox.queue.size(), c.retry ? 1u : 0u);
    }
}

TEST(OutboxApplyReply, ReportsThatDoNotFitChangeNothing) {
    OutboxState outbox = new_outbox_state();
    ASSERT_TRUE(send(outbox, "s", "ciao"));
    // The transaction ID exists, but in another room: a message is found by room and ID together.
    EXPECT_FALSE(
        outbox_apply_reply(outbox, {{"!altra:example.org", account}, "s", outcome::Sent{"$e"}}))
        << "unknown room";
    EXPECT_FALSE(outbox_apply_reply(outbox, sent("nessuno", "$e"))) << "unknown message";
    ASSERT_TRUE(outbox_apply_reply(outbox, sent("s", "$e")));
    // Sent is final. A failure arriving late must not turn the echo back, or the user could be
    // offered a retry of a message that has been delivered.
    EXPECT_FALSE(outbox_apply_reply(outbox, failed("s", SendFailureKind::other)))
        << "the server has it already";
    EXPECT_EQ(echo(outbox, "s")->state, EchoState::sent);
    EXPECT_TRUE(outbox.failures.empty());
    EXPECT_FALSE(outbox_cancel_echo(outbox, room, "s")) << "a message on the server stays";
}

TEST(OutboxRetryEcho, AFailedVoiceNoteGoesAgainWholeUnderItsTransactionId) {
    OutboxState outbox = new_outbox_state();
    ComposerBuffer composer = draft("ascolta");
    std::optional<ComposerAttachment> attachment = voice_note();
    const std::vector<engine::Mention> mentions{{"@bruno:example.org", "Bruno"}};
    ASSERT_TRUE(outbox_queue_send(outbox, room, "v", composer, attachment, mentions));
    // A copy, not a reference, because the queue is cleared on the next line.
    const engine::OutboxRequest first = outbox.queue.front();
    outbox.queue.clear();
    ASSERT_TRUE(outbox_apply_reply(outbox, failed("v", SendFailureKind::other)));

    ASSERT_TRUE(outbox_retry_echo(outbox, room, "v"));
    ASSERT_EQ(outbox.queue.size(), 1u);
    // Compares the whole request, so text, mentions and attachment must all have been kept through
    // the failure. The unchanged ID matters because a Matrix server takes a repeated transaction
    // ID as the same send and does not post the message twice.
    EXPECT_EQ(outbox.queue.front(), first) << "the identical request, same transaction ID";
    EXPECT_EQ(echo(outbox, "v")->state, EchoState::pending);
    EXPECT_FALSE(outbox.failures.contains({room, "v"}));
    EXPECT_FALSE(outbox_retry_echo(outbox, room, "v")) << "pending, not failed";

    ASSERT_TRUE(outbox_apply_reply(outbox, sent("v", "$voce")));
    // The stored attachment and mentions were there for a possible retry; once the message is sent
    // they are let go.
    EXPECT_TRUE(outbox.attachments.empty());
    EXPECT_TRUE(outbox.mentions.empty());
    // From here on the echo carries the event ID from the report, not just its transaction ID.
    EXPECT_EQ(echo(outbox, "v")->key_id, "$voce");
}

TEST(OutboxRetryEcho, AFullQueueOrAnUnknownMessageRefusesTheRetry) {
    OutboxState outbox = new_outbox_state();
    ASSERT_TRUE(send(outbox, "x", "x"));
    // The failure leaves the request of x in the queue, as nothing was flushed. With the seven
    // sends below that makes 1 + 7 = 8, the limit, so the retry finds no place.
    ASSERT_TRUE(outbox_apply_reply(outbox, failed("x", SendFailureKind::other)));
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(send(outbox, "q" + std::to_string(i), "q"));
    EXPECT_FALSE(outbox_retry_echo(outbox, room, "x")) << "eight wait already";
    // A refused retry leaves the echo failed, so it can be tried again once there is room.
    EXPECT_EQ(echo(outbox, "x")->state, EchoState::failed);
    EXPECT_FALSE(outbox_retry_echo(outbox, room, "nessuno"));
    EXPECT_FALSE(outbox_retry_echo(outbox, {"!altra:example.org", account}, "x"));
}

TEST(OutboxCancelEcho, CancelledReportsAndCancelsWithoutSessionRemoveEverything) {
    OutboxState outbox = new_outbox_state();
    ComposerBuffer composer = draft("");
    std::optional<ComposerAttachment> attachment = voice_note();
    // An empty draft is accepted here because it comes with an attachment. This is also the one
    // message with mentions, so the empty maps below show that its own entries were removed.
    ASSERT_TRUE(outbox_queue_send(outbox, room, "c1", composer, attachment,
                                  {{"@bruno:example.org", "Bruno"}}));
    ASSERT_TRUE(send(outbox, "c2", "resta"));
    ASSERT_TRUE(send(outbox, "c3", "in coda"));
    outbox.queue.pop_front(); // the first went to the engine

    // The session's own report removes the echo at once, although the message is no longer in the
    // queue.
    ASSERT_TRUE(outbox_apply_update(outbox, room, "c1", change::Cancelled{}));
    EXPECT_EQ(echo(outbox, "c1"), nullptr);
    EXPECT_TRUE(outbox.attachments.empty());
    EXPECT_TRUE(outbox.mentions.empty());

    // No session answers: the request leaves the queue and the echo goes.
    ASSERT_TRUE(outbox_cancel_echo(outbox, room, "c3"));
    EXPECT_EQ(echo(outbox, "c3"), nullptr);
    std::vector<std::string> left;
    for (const auto& request : outbox.queue)
        left.push_back(request.transaction_id);
    // Cancelling c3 takes out that request alone and leaves c2, which was waiting before it.
    EXPECT_EQ(left, (std::vector<std::string>{"c2"}));
    EXPECT_FALSE(outbox_cancel_echo(outbox, room, "c3")) << "gone already";
}

TEST(OutboxApplyUpdate, RestoredResendingAndEditedChangeTheEchoes) {
    OutboxState outbox = new_outbox_state();
    const domain::RoomKey other{"!nuova:example.org", account};
    // The room has no echoes yet: a restored message creates its own. The flag decides the state,
    // true giving a failed echo and false a pending one.
    ASSERT_TRUE(outbox_apply_update(outbox, other, "r1", change::Restored{"rimasto", true}));
    ASSERT_TRUE(outbox_apply_update(outbox, other, "r2", change::Restored{"in attesa", false}));
    const auto& echoes = room_echoes(outbox, other);
    ASSERT_EQ(echoes.size(), 2u);
    EXPECT_EQ(echoes[0].state, EchoState::failed);
    // A restored failure comes without a kind, so it is recorded as `other`, which keeps the retry
    // available.
    EXPECT_EQ(outbox.failures.at({other, "r1"}), SendFailureKind::other);
    EXPECT_EQ(delivery_failure_text(outbox, other, "r1"), not_confirmed);
    EXPECT_EQ(echoes[1].state, EchoState::pending);
    EXPECT_EQ(delivery_failure_text(outbox, other, "r2"), std::nullopt);

    ASSERT_TRUE(outbox_apply_update(outbox, other, "r1", change::Resending{}));
    EXPECT_EQ(room_echoes(outbox, other)[0].state, EchoState::pending);
    EXPECT_FALSE(outbox.failures.contains({other, "r1"}));
    // An edit replaces the text in place, under the same transaction ID and at the same position
    // in the list.
    ASSERT_TRUE(outbox_apply_update(outbox, other, "r2", change::Edited{"corretto"}));
    EXPECT_EQ(room_echoes(outbox, other)[1].body, "corretto");
    // Unlike a restored message, an edit needs an existing echo and does not create one.
    EXPECT_FALSE(outbox_apply_update(outbox, other, "nessuno", change::Edited{"x"}));
}

// A session whose send queue holds "held": the real outbox control over a runtime the test
// never runs, so the tasks it starts stay parked.
struct HeldBySession {
    // Declared before the session, which is built on its executor, and therefore destroyed after
    // it.
    boost::asio::io_context io;
    engine::Outbox session = engine::new_outbox({}, account, io.get_executor());

    explicit HeldBySession(OutboxState& outbox) {
        // The map key differs from the transaction ID on purpose of the lookup: "held" is found
        // through the entry's own fields, not through "sdk-txn".
        session.pending->by_key.emplace(
            "sdk-txn",
            engine::OutboxPendingSend{"held", {room.room_id, "held"}, room.room_id, true});
        // With the slot filled, retry and cancel have a session to ask; the other tests leave it
        // empty and work on the queue alone.
        outbox.slot.fill(std::make_shared<engine::OutboxControl>(session));
    }
};

TEST(OutboxRetryEcho, AMessageTheSessionHoldsIsRetriedAndCancelledThroughIt) {
    OutboxState outbox = new_outbox_state();
    HeldBySession session(outbox);
    ASSERT_TRUE(send(outbox, "held", "dal server"));
    ASSERT_TRUE(send(outbox, "mine", "solo qui"));
    outbox.queue.clear();
    for (const char* txn : {"held", "mine"})
        ASSERT_TRUE(outbox_apply_reply(outbox, failed(txn, SendFailureKind::other)));

    // Accepted by the session, so the echo turns pending at once although the parked task has sent
    // nothing. Queueing it here as well would hand the engine the same message twice.
    ASSERT_TRUE(outbox_retry_echo(outbox, room, "held"));
    EXPECT_TRUE(outbox.queue.empty()) << "the session sends it again itself";
    EXPECT_EQ(echo(outbox, "held")->state, EchoState::pending);

    ASSERT_TRUE(outbox_retry_echo(outbox, room, "mine"));
    ASSERT_EQ(outbox.queue.size(), 1u) << "unknown to the session: queued again";
    EXPECT_EQ(outbox.queue.front().transaction_id, "mine");

    // The cancel is accepted, but the echo waits for the session's report, which cannot come while
    // the runtime stands still. "mine" has no session to wait for, so its request and echo go
    // immediately.
    ASSERT_TRUE(outbox_cancel_echo(outbox, room, "held"));
    EXPECT_NE(echo(outbox, "held"), nullptr) << "the session's report removes it";
    ASSERT_TRUE(outbox_cancel_echo(outbox, room, "mine"));
    EXPECT_EQ(echo(outbox, "mine"), nullptr);
    EXPECT_TRUE(outbox.queue.empty());
}

TEST(NewOutboxTransactionId, IsAVersion4UuidInLowercaseHex) {
    const std::string a = new_outbox_transaction_id();
    const std::string b = new_outbox_transaction_id();
    EXPECT_NE(a, b);
    for (const auto& id : {a, b}) {
        // The ID is written without hyphens, 8 + 4 + 4 + 4 + 12 = 32 digits. The third group
        // therefore starts at index 12 with the version digit, and the fourth at index 16 with the
        // variant, whose top two bits are 1 and 0: from 8 (1000) to b (1011).
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(id[12], '4');
        EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos);
    }
}

} // namespace
} // namespace pomeli
