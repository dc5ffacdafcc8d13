// Replies inside a thread against the fixture homeserver: the reply's relation to its thread and
// to what it answers, the refusals, and a reply repeated after its answer was lost that the
// server still holds once.
#include "zidaru-zozado/src/operations/thread_reply.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/url.hpp"
#include "matrix-client/src/send/send_queue.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/history_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fault = testing::fault;

// Sends thread replies through reply_in_thread and checks two things apart from each other: the
// outcome the caller gets and the events the fixture homeserver stored. The fixture seeds one room
// with a root and two replies, syncs it once and prepares the send queue before a test body runs.
// reply() drives the operation to its end on the engine, and held_under() then looks the
// transaction ID up in the server's state. That ID ties a command to its stored event, so each
// test gives a new reply an ID of its own and reuses one only to repeat a reply.
constexpr domain::AccountId account = 4;

class ThreadReplyIt : public ::testing::Test {
  protected:
    ThreadReplyIt() {
        client = test::signed_in_client(engine, server, dir.path());
        EXPECT_TRUE(client->subscribe_event_cache());
        // Automatic retries wait long, so a lost answer stays lost until the user repeats.
        queue = client->send_queue(mx::SendQueueOptions{.first_retry = 60s, .longest_retry = 60s});
        // The seeding has to come before the sync below: it fills in the room ID to subscribe to
        // and the events the one round can bring.
        server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, me);
            const std::string bruno = anna.other_user("bruno", "Bruno");
            room = anna.named_room("Fili", {bruno}, 0);
            testing::HistoryBuilder h(state, room);
            root = h.text(bruno, "Chi viene domani?");
            // Two replies, so that the latest one and an explicitly quoted one are different
            // events and a test can tell which of them was answered.
            first_reply = h.thread_reply(bruno, root, "Io");
            latest_reply = h.thread_reply(bruno, root, "Anch'io");
        });
        connection = *mx::SlidingSyncConnection::open(client, 0ms, 5s);
        connection->subscribe(room);
        EXPECT_TRUE(engine.run(connection->sync_once()).has_value());
        EXPECT_TRUE(queue->restore());
    }

    // Success carries the ID of the reply's event, which the tests compare with the server's copy.
    // The shared timelines are passed each time, so replies of one test work on the same cache.
    OrCode<std::string> reply(command::ReplyInThread command) {
        return engine.run(reply_in_thread(account, *client, timelines, std::move(command)));
    }

    // Fills in the fixture's room, account and root; cases that need a wrong one spell the command
    // out instead. Sharing a name with the command namespace is fine, since lookup before ::
    // ignores functions.
    command::ReplyInThread command(std::string text, std::optional<std::string> quoted,
                                   std::string txn) {
        return {{room, account}, root, std::move(text), std::move(quoted), std::move(txn)};
    }

    // Gives a list rather than the first match, so that a reply stored twice shows as size 2. It
    // searches the fixture's room only.
    std::vector<json> held_under(const std::string& txn) {
        std::vector<json> held;
        server.with_state([&](testing::HomeserverState& state) {
            for (const auto& stored : state.data.rooms.at(room).events)
                if (stored.txn_id == txn)
                    held.push_back(stored.event);
        });
        return held;
    }

    // Members are destroyed in reverse order, so the client, its queue and the connection are
    // released while the runtime, the directory and the server still exist.
    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<mx::SendQueue> queue;
    std::shared_ptr<mx::SlidingSyncConnection> connection;
    TimelineCache timelines;
    const std::string me = "@anna:localhost";
    std::string room, root, first_reply, latest_reply;
};

TEST_F(ThreadReplyIt, AReplyJoinsTheThreadAndAnswersTheQuotedEventOrElseTheLatest) {
    struct Case {
        std::string_view name;
        std::optional<std::string> quoted;
        std::string txn;
        std::string answers;
        bool falling_back;
    };
    // The case without a quote runs first, while latest_reply is still the end of the thread; the
    // reply it sends becomes the newest one. Without a quote the relation answers latest_reply
    // with is_falling_back true, and quoting first_reply answers that event with false.
    const Case cases[] = {
        {"no quote", std::nullopt, "thr-plain", latest_reply, true},
        {"quoting the first reply", first_reply, "thr-quote", first_reply, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = reply(command("Ci sarò", c.quoted, c.txn));
        ASSERT_TRUE(outcome);
        const auto held = held_under(c.txn);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0]["event_id"], *outcome);
        EXPECT_EQ(held[0]["content"]["body"], "Ci sarò");
        // Compares the whole relation object, so a surplus key fails the test just as a missing
        // one does.
        EXPECT_EQ(held[0]["content"]["m.relates_to"],
                  (json{{"rel_type", "m.thread"},
                        {"event_id", root},
                        {"is_falling_back", c.falling_back},
                        {"m.in_reply_to", {{"event_id", c.answers}}}}));
    }
}

TEST_F(ThreadReplyIt, RefusalsCarryTheirCodes) {
    struct Case {
        std::string_view name;
        command::ReplyInThread command;
        std::optional<OperationFailure> want; // nothing: accepted
    };
    // One 'a' is one byte, so this text is exactly at the limit: it is accepted as r8, and with
    // one more 'a' it is refused as r4.
    const std::string longest(max_command_text_bytes, 'a');
    // The codes differ by field: a room ID that does not parse counts as wrong_account, as does a
    // foreign account, while a malformed root or quote is invalid_input.
    const Case cases[] = {
        {"another account",
         {{room, account + 1}, root, "x", std::nullopt, "r1"},
         OperationFailure::wrong_account},
        {"room ID that does not parse",
         {{"stanza", account}, root, "x", std::nullopt, "r2"},
         OperationFailure::wrong_account},
        {"blank text", command(" \n ", std::nullopt, "r3"), OperationFailure::invalid_input},
        {"text one byte too long", command(longest + "a", std::nullopt, "r4"),
         OperationFailure::invalid_input},
        {"root that is no event ID",
         {{room, account}, "radice", "x", std::nullopt, "r5"},
         OperationFailure::invalid_input},
        {"quote that is no event ID", command("x", "citato", "r6"),
         OperationFailure::invalid_input},
        {"room not joined",
         {{"!altrove:localhost", account}, root, "x", std::nullopt, "r7"},
         OperationFailure::not_found},
        {"text of the longest length", command(longest, std::nullopt, "r8"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // reply takes its command by value, so the case keeps its own copy and the transaction ID
        // can still be read below.
        const auto outcome = reply(c.command);
        if (!c.want) {
            EXPECT_TRUE(outcome);
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), *c.want);
        // A refusal must also leave nothing behind in the room, whatever code it carries.
        EXPECT_TRUE(held_under(c.command.transaction_id).empty());
    }
}

TEST_F(ThreadReplyIt, AReplyRepeatedAfterALostAnswerIsHeldOnce) {
    // Twice: a transfer on a reused connection that died may go out again at once.
    server.add_fault({.fault = fault::DropAfterHandling{},
                      .path = "/_matrix/client/v3/rooms/" + mx::percent_encode_component(room) +
                              "/send/m.room.message/thr-lost",
                      .method = "PUT",
                      .times = 2});
    // The server handles the request and then drops the answer, so the caller sees a failure
    // although the event exists. With the first retry a minute away, the queue does not repair
    // this by itself within the test.
    const auto first = reply(command("Forse", std::nullopt, "thr-lost"));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), OperationFailure::other);
    ASSERT_EQ(held_under("thr-lost").size(), 1u) << "the server stored it all the same";

    // The repeat uses the same transaction ID, by which the server recognises it: no second event
    // appears, and the caller gets the ID of the one already stored.
    const auto again = reply(command("Forse", std::nullopt, "thr-lost"));
    ASSERT_TRUE(again);
    const auto held = held_under("thr-lost");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["event_id"], *again);
}

TEST_F(ThreadReplyIt, AReplyRepeatedAfterItWasPostedAnswersWithTheSameEvent) {
    // The window repeats a reply whose confirmation came too late for it: the queue has the
    // reply as sent, and the repeat must find it rather than be refused as a duplicate.
    const auto first = reply(command("Ci sono", std::nullopt, "thr-twice"));
    ASSERT_TRUE(first);
    const auto again = reply(command("Ci sono", std::nullopt, "thr-twice"));
    // The streamed text is evaluated only if the assertion fails, so error() is not asked of a
    // successful outcome.
    ASSERT_TRUE(again) << "code " << static_cast<int>(again.error());
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(held_under("thr-twice").size(), 1u);
}

} // namespace
} // namespace pomeli::engine
