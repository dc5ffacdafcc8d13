// The send queue against the fixture homeserver: through each scripted fault the message ends up
// on the server exactly once and the updates say how it got there; a refused entry waits for a
// retry while the next one goes on; unsent entries, also one whose answer was lost, come back
// after a restart and are sent once; echoes show in the live timeline until their event arrives;
// redactions go out under their own transaction IDs.
#include "matrix-client/src/send/send_queue.hpp"

#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include "matrix-client/tests/support/queue_harness.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::events_under;
using testing::FaultRule;
using testing::QueueHarness;
using testing::text;
namespace fault = testing::fault;

class SendQueueIt : public ::testing::Test {
  protected:
    // The spec asks for no encryption, and the tests below read message bodies straight from the
    // events the server holds.
    SendQueueIt() {
        alice_id = server.register_user("alice", "alice password");
        server.with_state([&](testing::HomeserverState& state) {
            room_id = *testing::create_room(state, testing::RoomSpec{.creator = alice_id});
        });
    }
    ~SendQueueIt() override {
        // The client uses the pool, so it must be gone before the join; as a member it would
        // otherwise be destroyed only after this body.
        alice.reset();
        pool.join();
    }

    // A second call acts as a restart: the old harness is destroyed before a new one opens the
    // same directory, so only what was stored there carries over. References from an earlier call
    // dangle afterwards. The timeout is short only where a test has to wait for it to run out.
    QueueHarness& open(std::chrono::milliseconds timeout = 10s) {
        alice.reset();
        alice.emplace(server, io, pool, dir.path(), alice_id, "alice password", timeout);
        // Nothing goes to a room whose encryption the client has not seen yet.
        alice->synced.subscribe(room_id);
        alice->synced.sync();
        return *alice;
    }

    // The path ends in the transaction ID, so a fault rule built on it hits one message and leaves
    // the others alone. Only the room ID goes through segment; the transaction ID is used as it
    // stands, so tests should pick IDs that need no escaping.
    std::string send_path(const std::string& txn) const {
        return "/_matrix/client/v3/rooms/" + testing::segment(room_id) + "/send/m.room.message/" +
               txn;
    }

    // The harness is declared last because it is built on the members above it, which must outlive
    // it.
    testing::FixtureHomeserver server;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir dir;
    std::string alice_id;
    std::string room_id;
    std::optional<QueueHarness> alice;
};

TEST_F(SendQueueIt, EveryFaultEndsWithTheMessageOnTheServerOnce) {
    using Updates = std::vector<std::string>;
    // The full course of one failed attempt followed by a good one. The comparison is exact, so a
    // second failure or a repeated update would break it.
    const Updates retried = {"new", "failed-recoverable", "resending", "sent"};
    struct Case {
        const char* name;
        std::optional<testing::Fault> fault;
        std::size_t times;
        std::optional<Updates> want; // nothing: only the end and the failure are certain
    };
    // The first four cases have one certain course. With the lost answer, both drops may fall into
    // one attempt, giving one failure, or into two attempts, giving two, so no exact list can be
    // expected.
    const Case cases[] = {
        {"no fault", std::nullopt, 0, Updates{"new", "sent"}},
        {"server error", fault::ServerError{503}, 1, retried},
        {"rate limited", fault::RateLimit{300ms}, 1, retried},
        {"no answer in time", fault::HangRequest{}, 1, retried},
        // Twice: a transfer on a reused connection that died may go out again at once.
        {"answer lost after the server stored it", fault::DropAfterHandling{}, 2, std::nullopt},
    };
    // The hanging request ends only when this timeout runs out; with the default of 10s that case
    // alone would take far longer.
    auto& harness = open(1500ms);
    ASSERT_TRUE(harness.queue->restore());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own ID, fault0 to fault4, which ties together its fault rule, its
        // updates and the events counted on the server.
        const auto txn = "fault" + std::to_string(n++);
        if (c.fault)
            server.add_fault(FaultRule{*c.fault, send_path(txn), "PUT", c.times});
        // The queue is already running, so the fault has to be in place before the entry goes in.
        ASSERT_TRUE(harness.queue->queue_event(room_id, "m.room.message", text(c.name), txn));
        ASSERT_TRUE(harness.settled(txn));
        const auto whats = harness.whats(txn);
        if (c.want)
            EXPECT_EQ(whats, *c.want);
        else
            EXPECT_NE(std::ranges::find(whats, "failed-recoverable"), whats.end());
        EXPECT_EQ(whats.back(), "sent");
        const auto held = events_under(server, room_id, txn);
        // This is the point of the lost-answer case: the server stored the event on the first
        // attempt, and the retry under the same transaction ID must not add a second.
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0]["content"]["body"], c.name);
        const auto* sent = harness.last(txn, "sent");
        EXPECT_EQ(std::get<send_queue_update::Sent>(sent->update).event_id, held[0]["event_id"]);
        if (std::string_view(c.name) == "rate limited") {
            // The time from the reported failure to the resend must cover the 300ms the server
            // asked for. There is no upper limit, so a slow machine does not fail the test.
            const auto waited =
                harness.last(txn, "resending")->at - harness.last(txn, "failed-recoverable")->at;
            EXPECT_GE(waited, 300ms) << "the server's wait is longer than the queue's own";
        }
        server.clear_faults();
    }
    // Sent entries leave the queue, so after all five cases no echo is left.
    EXPECT_TRUE(harness.queue->echoes().empty());
}

TEST_F(SendQueueIt, ARefusedEntryWaitsForARetryWhileTheNextGoesOn) {
    auto& harness = open();
    testing::HttpResponse refusal{403, {}, R"({"errcode":"M_FORBIDDEN","error":"no"})"};
    refusal.with_header("Content-Type", "application/json");
    // The canned answer stands in for the server's own handling, so nothing is stored. The rule
    // applies once, which lets the later retry through.
    server.add_fault({fault::CannedResponse{refusal}, send_path("refused"), "PUT", 1});
    ASSERT_TRUE(harness.queue->restore());
    ASSERT_TRUE(harness.queue->queue_event(room_id, "m.room.message", text("uno"), "refused"));
    ASSERT_TRUE(harness.queue->queue_event(room_id, "m.room.message", text("due"), "next"));
    ASSERT_TRUE(harness.settled("refused"));
    ASSERT_TRUE(harness.settled("next"));
    // A refusal is reported as "failed", not "failed-recoverable", and no "resending" follows by
    // itself. It still counts as settled, which is why the wait above returns.
    EXPECT_EQ(harness.whats("refused"), (std::vector<std::string>{"new", "failed"}));
    EXPECT_EQ(harness.whats("next"), (std::vector<std::string>{"new", "sent"}));
    const auto waiting = harness.echo("refused");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->state, SendState::failed);
    EXPECT_FALSE(waiting->maybe_on_server) << "a refusal proves the server holds nothing";
    EXPECT_TRUE(events_under(server, room_id, "refused").empty());

    EXPECT_FALSE(harness.queue->retry(room_id, "next")) << "sent already";
    ASSERT_TRUE(harness.queue->retry(room_id, "refused"));
    // The entry had already settled once, with its refusal, so this wait counts updates instead:
    // new, failed, resending and sent make four.
    ASSERT_TRUE(harness.run_until([&] { return harness.whats("refused").size() == 4; }));
    EXPECT_EQ(harness.whats("refused"),
              (std::vector<std::string>{"new", "failed", "resending", "sent"}));
    EXPECT_EQ(events_under(server, room_id, "refused").size(), 1u);
}

TEST_F(SendQueueIt, UnsentEntriesComeBackAfterARestartAndAreSentOnce) {
    {
        // Never started: what is queued is only in the store when the client goes.
        auto& before = open();
        ASSERT_TRUE(before.queue->queue_event(room_id, "m.room.message", text("uno"), "r1"));
        // No such event exists on the server. The entry is here to show that a redaction survives
        // the restart in its place between two messages; how it ends is not checked.
        ASSERT_TRUE(before.queue->queue_redaction(room_id, "$gone:localhost", "spam", "r2"));
        ASSERT_TRUE(before.queue->queue_event(room_id, "m.room.message", text("tre"), "r3"));
    }
    auto& after = open();
    // Restoring returns the stored entries as echoes and starts sending them. The list is a
    // snapshot, so it can be checked before the queue has run.
    auto restored = after.queue->restore();
    ASSERT_TRUE(restored);
    std::vector<std::string> txns;
    for (const auto& echo : *restored)
        txns.push_back(echo.transaction_id);
    EXPECT_EQ(txns, (std::vector<std::string>{"r1", "r2", "r3"})) << "in the order queued";
    EXPECT_EQ((*restored)[1].redacts, "$gone:localhost");
    ASSERT_TRUE(after.settled("r1"));
    // r3 was queued behind the redaction, so its arrival shows that r2 did not hold up the line,
    // however it ended.
    ASSERT_TRUE(after.settled("r3"));
    // The new harness has its own record of updates, so the list begins with "restored" and the
    // "new" from before the restart is absent.
    EXPECT_EQ(after.whats("r1"), (std::vector<std::string>{"restored", "sent"}));
    EXPECT_EQ(events_under(server, room_id, "r1").size(), 1u);
    EXPECT_EQ(events_under(server, room_id, "r3").size(), 1u);
}

TEST_F(SendQueueIt, AMessageWhoseAnswerWasLostIsSentOnceAfterARestart) {
    // The rule has no count and stays until clear_faults, so an automatic retry before the restart
    // cannot get its answer through either.
    server.add_fault(FaultRule{fault::DropAfterHandling{}, send_path("lost"), "PUT", std::nullopt});
    {
        auto& before = open();
        ASSERT_TRUE(before.queue->restore());
        ASSERT_TRUE(before.queue->queue_event(room_id, "m.room.message", text("ciao"), "lost"));
        ASSERT_TRUE(before.run_until([&] { return before.last("lost", "failed-recoverable"); }));
        // The request went out and no answer came, so the queue cannot tell whether the server has
        // the message. Compare the 403 above, where the flag stays false.
        EXPECT_TRUE(before.echo("lost")->maybe_on_server);
        EXPECT_EQ(events_under(server, room_id, "lost").size(), 1u) << "the server has it";
    }
    server.clear_faults();
    auto& after = open();
    auto restored = after.queue->restore();
    ASSERT_TRUE(restored);
    ASSERT_EQ(restored->size(), 1u);
    // This client never made the attempt itself, so the flag must have been stored with the entry.
    EXPECT_TRUE(restored->front().maybe_on_server);
    // The retry goes out under the same transaction ID, for which the server already holds "ciao".
    // Had the edit been accepted, the retry would find that old event and "changed" would never
    // appear. The check comes before settled, while the entry is still queued.
    EXPECT_EQ(after.queue->edit(room_id, "lost", text("changed")), EditOutcome::too_late)
        << "the server may hold the old text";
    ASSERT_TRUE(after.settled("lost"));
    const auto held = events_under(server, room_id, "lost");
    // Still one event after the second client's attempt: the transaction ID survived the restart,
    // and the sent update names the event stored before it.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(std::get<send_queue_update::Sent>(after.last("lost", "sent")->update).event_id,
              held[0]["event_id"]);
}

TEST_F(SendQueueIt, EchoesShowInTheLiveTimelineUntilTheirEventTakesTheirPlace) {
    auto& harness = open();
    const auto timeline = harness.synced.live(room_id);
    // The queue has not been started yet, so the echo can be observed before any attempt is made.
    ASSERT_TRUE(harness.queue->queue_event(room_id, "m.room.message", text("eco"), "e1"));
    // The lookup goes by body because that is what the echo and the event replacing it share; the
    // event ID is not known until the message is sent.
    const auto echo_of = [&]() -> std::optional<TimelineItem> {
        for (const auto& item : timeline->items())
            if (!item.is_virtual() && item.event.content.value("body", "") == "eco")
                return item;
        return std::nullopt;
    };
    auto echo = echo_of();
    ASSERT_TRUE(echo);
    ASSERT_TRUE(echo->local_echo);
    EXPECT_EQ(echo->local_echo->state, SendState::not_sent_yet);
    EXPECT_EQ(echo->local_echo->transaction_id, "e1");
    EXPECT_TRUE(echo->own);

    ASSERT_TRUE(harness.queue->restore());
    ASSERT_TRUE(harness.settled("e1"));
    // The message is sent but no sync has brought the event back, so the row is still an echo, now
    // carrying the event ID from the server's answer.
    auto sent = echo_of();
    ASSERT_TRUE(sent && sent->local_echo);
    EXPECT_EQ(sent->local_echo->state, SendState::sent);
    const auto event_id = events_under(server, room_id, "e1").at(0)["event_id"].get<std::string>();
    EXPECT_EQ(sent->local_echo->event_id, event_id);

    // Only this sync delivers the event itself. From here the row must be the event, with no echo
    // left beside it.
    harness.synced.sync();
    std::size_t shown = 0;
    for (const auto& item : timeline->items())
        shown += !item.is_virtual() && item.event.content.value("body", "") == "eco";
    EXPECT_EQ(shown, 1u) << "the event replaced its echo";
    const auto arrived = echo_of();
    ASSERT_TRUE(arrived);
    EXPECT_FALSE(arrived->local_echo);
    EXPECT_EQ(arrived->event.event_id, event_id);
    // The ID is compared with that of the first, unsent echo, so it has to hold through both
    // changes: from unsent to sent, and from echo to event.
    EXPECT_EQ(arrived->id, echo->id) << "a view keeps following the same row";
}

TEST_F(SendQueueIt, EchoesWhoseEventsArrivedTogetherShowOnceEach) {
    auto& harness = open();
    const auto timeline = harness.synced.live(room_id);
    // More echoes than the timeline looks up one by one before it gathers every ID.
    const std::vector<std::string> sent = {"uno", "due", "tre", "quattro"};
    // Each body doubles as the transaction ID, so one string finds the entry, its updates and its
    // row.
    for (const auto& body : sent)
        ASSERT_TRUE(harness.queue->queue_event(room_id, "m.room.message", text(body), body));
    ASSERT_TRUE(harness.queue->restore());
    for (const auto& body : sent)
        ASSERT_TRUE(harness.settled(body));
    // None of the four events has reached the timeline before this sync, so they arrive while all
    // four echoes are still showing.
    harness.synced.sync();
    // This entry is added after the sync and never waited for, so it must show as an echo while
    // the other four no longer do.
    ASSERT_TRUE(harness.queue->queue_event(room_id, "m.room.message", text("cinque"), "cinque"));
    // Gives one flag per row with this body, true for an echo. {false} therefore means exactly one
    // row, the event; an echo left beside its event would give two flags.
    const auto shown = [&](const std::string& body) {
        std::vector<bool> echoes;
        for (const auto& item : timeline->items())
            if (!item.is_virtual() && item.event.content.value("body", "") == body)
                echoes.push_back(item.local_echo.has_value());
        return echoes;
    };
    for (const auto& body : sent) {
        SCOPED_TRACE(body);
        EXPECT_EQ(shown(body), std::vector<bool>{false}) << "its event, in its echo's place";
    }
    EXPECT_EQ(shown("cinque"), std::vector<bool>{true});
}

TEST_F(SendQueueIt, RedactionsGoOutUnderTheirOwnTransactionIds) {
    auto& harness = open();
    ASSERT_TRUE(harness.queue->restore());
    ASSERT_TRUE(harness.queue->queue_event(room_id, "m.room.message", text("oops"), "m1"));
    ASSERT_TRUE(harness.settled("m1"));
    // The redaction has to name a real event, and its ID exists only once m1 has been sent.
    const auto target = events_under(server, room_id, "m1").at(0)["event_id"].get<std::string>();
    // Its answer lost once: the retry under the same transaction ID finds the first redaction.
    server.add_fault(FaultRule{fault::DropAfterHandling{},
                               "/_matrix/client/v3/rooms/" + testing::segment(room_id) +
                                   "/redact/" + testing::segment(target) + "/x1",
                               "PUT", 2});
    ASSERT_TRUE(harness.queue->queue_redaction(room_id, target, "typo", "x1"));
    ASSERT_TRUE(harness.settled("x1"));
    // Only the last update is checked, since the two lost answers may count as one failed attempt
    // or as two.
    EXPECT_EQ(harness.whats("x1").back(), "sent");
    const auto redactions = events_under(server, room_id, "x1");
    ASSERT_EQ(redactions.size(), 1u);
    EXPECT_EQ(redactions[0]["type"], "m.room.redaction");
    // Depending on the room version, the target is at the top level of the event or inside its
    // content. The inner lookup is the fallback, and an empty string, which fails the comparison,
    // is left when neither has it.
    EXPECT_EQ(redactions[0].value("redacts", redactions[0]["content"].value("redacts", "")),
              target);
}

TEST_F(SendQueueIt, AFileGoesUpFirstAndItsEventCarriesItsLink) {
    auto& harness = open();
    ASSERT_TRUE(harness.queue->restore());
    // The upload fails once: the retry uploads again and the event still goes out once.
    server.add_fault(FaultRule{fault::ServerError{502}, "/_matrix/media/v3/upload", "POST", 1});
    const std::string bytes = "una foto";
    ASSERT_TRUE(harness.queue->queue_attachment(
        room_id, "m.room.message", {{"msgtype", "m.image"}, {"body", "foto.png"}},
        {"foto.png", "image/png", std::vector<std::uint8_t>(bytes.begin(), bytes.end())}, "img"));
    ASSERT_TRUE(harness.settled("img"));
    // A failed upload is reported like a failed send, and the retry covers upload and event
    // together, so the list matches that of a plain message that failed once.
    EXPECT_EQ(harness.whats("img"),
              (std::vector<std::string>{"new", "failed-recoverable", "resending", "sent"}));
    const auto held = events_under(server, room_id, "img");
    ASSERT_EQ(held.size(), 1u);
    const auto url = held[0]["content"].value("url", "");
    ASSERT_TRUE(url.starts_with("mxc://"));
    EXPECT_EQ(held[0]["content"]["body"], "foto.png");
    server.with_state([&](testing::HomeserverState& state) {
        const auto stored = state.media.files.find(url.substr(url.rfind('/') + 1));
        ASSERT_NE(stored, state.media.files.end());
        EXPECT_EQ(stored->second.bytes, bytes);
        EXPECT_EQ(stored->second.content_type, "image/png");
    });
}

TEST_F(SendQueueIt, WhatCannotBeQueuedIsRefusedWithNothingStored) {
    auto& harness = open();
    struct Case {
        const char* name;
        std::string room;
        std::string type;
        json content;
        std::string txn;
    };
    // The queue is never started in this test, so this entry stays queued and its ID is still in
    // use when the last case tries it.
    ASSERT_TRUE(harness.queue->queue_event(room_id, "m.room.message", text("a"), "taken"));
    // Each case breaks one rule and keeps the rest valid, so a refusal can be put down to the
    // named fault.
    const Case cases[] = {
        {"not a room ID", "stanza", "m.room.message", text("x"), "t1"},
        {"no type", room_id, "", text("x"), "t2"},
        {"no transaction ID", room_id, "m.room.message", text("x"), ""},
        {"content not an object", room_id, "m.room.message", json::array(), "t3"},
        {"transaction ID queued already", room_id, "m.room.message", text("x"), "taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto queued = harness.queue->queue_event(c.room, c.type, c.content, c.txn);
        ASSERT_FALSE(queued);
        EXPECT_EQ(queued.error().kind, ErrorKind::invalid_input);
    }
    // The one echo is the "taken" entry: none of the refused ones left anything behind, and the
    // duplicate did not add a second.
    EXPECT_EQ(harness.queue->echoes().size(), 1u);
    // Redactions check their target too: this string lacks the leading $ of an event ID.
    EXPECT_FALSE(harness.queue->queue_redaction(room_id, "not an event", std::nullopt, "t4"));
}

} // namespace
} // namespace pomeli::mx
