// Marking rooms read or unread and the permission lookup of one message, against the fixture
// homeserver: which receipts, markers and flags reach the server, and what each failure gives.
#include "zidaru-zozado/src/operations/event_focus.hpp"
#include "zidaru-zozado/src/operations/read_receipts.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/history_builder.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fault = testing::fault;

constexpr domain::AccountId account = 4;

// A signed-in client for Anna and a fixture homeserver holding one room. Tests act through mark()
// or lookup(), then read what the server stored with receipts() and room_data(). State changed
// directly on the server reaches the client only through another sync(). The client and connection
// are declared after the server, directory and engine they use, so they are destroyed first.
class ReadReceiptsIt : public ::testing::Test {
  protected:
    ReadReceiptsIt() {
        client = test::signed_in_client(engine, server, dir.path());
        // Subscribed before the first sync, so the cache is already listening when the room's
        // events arrive.
        EXPECT_TRUE(client->subscribe_event_cache());
        server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, me);
            bruno = anna.other_user("bruno", "Bruno");
            room = anna.named_room("Salotto", {bruno}, 0);
            testing::HistoryBuilder h(state, room);
            theirs = h.text(bruno, "Ciao");
            mine = h.text(me, "Ciao Bruno");
            // The last message of the main timeline but not of the room: the thread reply added
            // next is newer. A receipt or marker that wrongly took the room's latest event would
            // therefore not match this ID.
            newest_main = h.text(bruno, "Come va?");
            h.thread_reply(bruno, theirs, "nel filo");
        });
        sync();
    }

    // The first call opens the connection and subscribes to the room; later calls reuse it. Each
    // call runs exactly one sync round. The assertions return from this function only, so a caller
    // carries on after a failure here.
    void sync() {
        if (!connection) {
            auto opened = mx::SlidingSyncConnection::open(client, 0ms, 5s);
            ASSERT_TRUE(opened);
            connection = std::move(*opened);
            connection->subscribe(room);
        }
        auto round = engine.run(connection->sync_once());
        ASSERT_TRUE(round.has_value());
    }
    // Runs the whole operation to its end on the test's engine and gives back its code. A read of
    // 0 marks the room unread, 1 marks it read; the other two choose the kind of receipt and its
    // thread.
    OperationFailure mark(std::uint8_t read, std::uint8_t is_public, std::uint8_t main_thread) {
        return engine.run(send_read_receipts(*client, account, timelines,
                                             {{room, account}, read, is_public, main_thread}));
    }
    // The account's receipts on the server: (type, thread) to the event.
    std::map<std::pair<std::string, std::string>, std::string> receipts() {
        // Copied out inside with_state(), so the result can be inspected after the server's state
        // is let go. An account without receipts gives an empty map.
        std::map<std::pair<std::string, std::string>, std::string> held;
        server.with_state([&](testing::HomeserverState& state) {
            const auto& stored = state.data.rooms.at(room).receipts;
            if (const auto found = stored.find(me); found != stored.end())
                for (const auto& [key, receipt] : found->second)
                    held[key] = receipt.event_id;
        });
        return held;
    }
    // Gives null JSON when nothing of this type was ever stored, which lets a test tell a flag
    // never written from one written as false.
    json room_data(const std::string& type) {
        json content;
        server.with_state([&](testing::HomeserverState& state) {
            const auto& rooms = testing::user_data(state, me).room_account_data;
            if (const auto r = rooms.find(room); r != rooms.end())
                if (const auto t = r->second.find(type); t != r->second.end())
                    content = t->second.content;
        });
        return content;
    }
    // The task's result has two layers: the outer one is empty when the worker is stopping, the
    // inner one holds the lookup or its failure code. An empty outer layer is recorded as a test
    // failure and turned into a plain code, so the caller can still compare.
    OrCode<command_result::ActionLookup> lookup(const std::string& event_id) {
        auto outcome = engine.run(
            focus_on_event_task(stop, *client, account, timelines, {room, account}, event_id));
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(std::unexpected(OperationFailure::other));
    }

    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<mx::SlidingSyncConnection> connection;
    TimelineCache timelines;
    WorkerFlag stop;
    const std::string me = "@anna:localhost";
    std::string bruno, room, theirs, mine, newest_main;
};

TEST_F(ReadReceiptsIt, MarkingUnreadOnlySetsTheFlag) {
    // A receipt kind and thread are passed here too, yet marking unread must send no receipt.
    EXPECT_EQ(mark(0, 1, 1), OperationFailure::done);
    EXPECT_EQ(room_data("m.marked_unread"), (json{{"unread", true}}));
    EXPECT_TRUE(receipts().empty());
    EXPECT_TRUE(room_data("m.fully_read").is_null());
}

TEST_F(ReadReceiptsIt, MarkingReadSendsTheAskedReceiptTheMarkerAndClearsTheFlag) {
    struct Case {
        std::string_view name;
        std::uint8_t is_public;
        std::uint8_t main_thread;
        std::pair<std::string, std::string> key; // receipt type and thread
    };
    const Case cases[] = {
        {"public, the timeline's own", 1, 0, {"m.read", ""}},
        {"private, for the main thread", 0, 1, {"m.read.private", "main"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Marking read clears the flag only where it is set, so each case sets it first.
        ASSERT_EQ(mark(0, c.is_public, c.main_thread), OperationFailure::done);
        // Lets the client learn of the flag just stored on the server before it is asked to mark
        // the room read.
        sync();
        EXPECT_EQ(mark(1, c.is_public, c.main_thread), OperationFailure::done);
        const auto held = receipts();
        // Checked first because at() throws on a missing key.
        ASSERT_TRUE(held.contains(c.key));
        EXPECT_EQ(held.at(c.key), newest_main) << "the newest event outside the thread";
        EXPECT_EQ(room_data("m.fully_read")["event_id"], newest_main);
        // A cleared flag stays in the account data with the value false; it is not removed.
        EXPECT_EQ(room_data("m.marked_unread"), (json{{"unread", false}}));
    }
}

// Without an earlier mark as unread there is nothing to clear, so no flag content is written, not
// even false.
TEST_F(ReadReceiptsIt, MarkingReadLeavesAFlagThatIsNotSetAlone) {
    EXPECT_EQ(mark(1, 1, 1), OperationFailure::done);
    EXPECT_EQ(room_data("m.fully_read")["event_id"], newest_main);
    EXPECT_TRUE(room_data("m.marked_unread").is_null());
}

TEST_F(ReadReceiptsIt, AFailingStepEndsWithCodeFour) {
    // Receipts are sent with POST, so this fault strikes marking read.
    server.add_fault({.fault = fault::ServerError{500}, .method = "POST"});
    EXPECT_EQ(mark(1, 1, 0), OperationFailure::other);
    EXPECT_TRUE(room_data("m.marked_unread").is_null()) << "later steps are not tried";

    // Marking unread writes account data, which goes out as PUT, so this fault hits it and the
    // POST fault above does not matter.
    server.add_fault({.fault = fault::HangRequest{}, .method = "PUT"});
    EXPECT_EQ(mark(0, 1, 0), OperationFailure::other) << "a hung step ends within its bound";
}

TEST_F(ReadReceiptsIt, PermissionsFollowThePowerLevels) {
    server.with_state([&](testing::HomeserverState& state) {
        // Anna is not listed under users and so has level 0: below the 10 a reaction needs and the
        // 50 needed to redact others' messages. Bruno has 100, but the lookup is made for Anna.
        const json levels = {{"users", {{bruno, 100}}},
                             {"users_default", 0},
                             {"events", {{"m.reaction", 10}}},
                             {"redact", 50}};
        ASSERT_TRUE(testing::send_state_event(state, room, me, "m.room.power_levels", "", levels));
    });
    // The client must have received the new levels before the lookups, which would otherwise
    // answer from the old ones.
    sync();
    struct Case {
        std::string_view name;
        std::string event_id;
        OrCode<command_result::ActionLookup> want;
    };
    // The two messages differ in the second and third flags, set for Anna's own message and clear
    // for Bruno's. The last row lacks the leading $ of an event ID and is refused as invalid
    // input, not reported as missing.
    const Case cases[] = {
        {"own message", mine, command_result::ActionLookup{"Ciao Bruno", 1, 1, 1, 0}},
        {"another's message", theirs, command_result::ActionLookup{"Ciao", 1, 0, 0, 0}},
        {"not an event ID", "Ciao", std::unexpected(OperationFailure::invalid_input)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lookup(c.event_id), c.want);
    }
}

TEST_F(ReadReceiptsIt, AnEventThatIsNoMessageOrNeverComesIsNotFound) {
    std::string topic;
    server.with_state([&](testing::HomeserverState& state) {
        // A state event has a real ID and is in the room, but it is not a message, so the lookup
        // must refuse it.
        topic = *testing::send_state_event(state, room, me, "m.room.topic", "", {{"topic", "x"}});
    });
    sync();
    EXPECT_EQ(lookup(topic), std::unexpected(OperationFailure::not_found));
    // Well formed, unlike the plain word in the test above, but no such event exists, so the code
    // is not_found and not invalid_input.
    EXPECT_EQ(lookup("$nessuno:localhost"), std::unexpected(OperationFailure::not_found));
}

TEST_F(ReadReceiptsIt, AStoppingWorkerAbandonsTheLookup) {
    // Set before the task starts. The same event is found when the flag is clear, so the empty
    // outcome comes from stopping. The task is run directly because lookup() would record that
    // outcome as a failure.
    stop.set();
    auto outcome =
        engine.run(focus_on_event_task(stop, *client, account, timelines, {room, account}, theirs));
    EXPECT_FALSE(outcome.has_value());
}

} // namespace
} // namespace pomeli::engine
