// The send queue in an encrypted room of the fixture homeserver, with both clients' real Olm
// machines: a text and a file reach the other member readable while the server holds only
// ciphertext, the file encrypted before it was uploaded.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/media/media_source.hpp"
#include "matrix-client/src/send/send_queue.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include "matrix-client/tests/support/queue_harness.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using nlohmann::json;
using testing::events_under;
using testing::QueueHarness;
using testing::SyncedClient;
using testing::text;

// The returned true only says that the coroutine ran to its end; round ignores it.
boost::asio::awaitable<bool> process_crypto(SlidingSyncConnection& connection) {
    co_await connection.process_crypto();
    co_return true;
}

// Sync comes first so that the crypto step works on what that sync brought. Steps that need
// another exchange, such as key traffic between the two clients, need another round.
void round(SyncedClient& client) {
    client.sync();
    testing::run_awaitable(client.io, process_crypto(*client.connection));
}

class SendQueueE2eeIt : public ::testing::Test {
  protected:
    // Each client completes a round before the room exists and two more once it has subscribed, so
    // both sides' crypto work has run before the queue gets its first message.
    SendQueueE2eeIt() {
        alice_id = server.register_user("alice", "alice password");
        bob_id = server.register_user("bob", "bob password");
        alice.emplace(server, io, pool, alice_dir.path(), alice_id, "alice password");
        bob.emplace(server, io, pool, bob_dir.path(), bob_id, "bob password");
        round(alice->synced);
        round(*bob);
        server.with_state([&](testing::HomeserverState& state) {
            testing::RoomSpec spec;
            spec.creator = alice_id;
            spec.invite = {bob_id};
            // Encryption is part of the room's initial state, so it is in force before Bob joins
            // and before anything is queued.
            spec.initial_state = {{{"type", "m.room.encryption"},
                                   {"state_key", ""},
                                   {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}};
            room_id = *testing::create_room(state, spec);
            EXPECT_TRUE(testing::join_room(state, room_id, bob_id));
        });
        // Alice's client sits inside her queue harness while Bob's stands alone, hence the two
        // ways of taking a pointer. Alice finishes both rounds before Bob starts his.
        for (auto* client : {&alice->synced, &*bob}) {
            client->subscribe(room_id);
            round(*client);
            round(*client);
        }
    }
    ~SendQueueE2eeIt() override {
        // The clients were built on the pool, so they go before it is joined. Members are
        // destroyed only after this body, too late for that order, so the resets are explicit.
        alice.reset();
        bob.reset();
        pool.join();
    }

    // Virtual items are skipped before the event ID is compared. The result is a copy, or nothing
    // when Bob's timeline has no such event.
    std::optional<TimelineItem> bob_item(const std::string& event_id) {
        for (const auto& item : bob->live(room_id)->items())
            if (!item.is_virtual() && item.event.event_id == event_id)
                return item;
        return std::nullopt;
    }

    // The clients are declared last because they are built on the server, the context, the pool
    // and the directories, which must outlive them.
    testing::FixtureHomeserver server;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir alice_dir;
    testing::TempDir bob_dir;
    std::string alice_id;
    std::string bob_id;
    std::string room_id;
    std::optional<QueueHarness> alice;
    std::optional<SyncedClient> bob;
};

TEST_F(SendQueueE2eeIt, TextAndFileReachTheMemberWhileTheServerHoldsCiphertext) {
    const std::string secret_bytes = "il contenuto segreto del file";
    // Restoring also starts the queue; until then entries are only stored.
    ASSERT_TRUE(alice->queue->restore());
    ASSERT_TRUE(alice->queue->queue_event(room_id, "m.room.message", text("segreto"), "t1"));
    ASSERT_TRUE(alice->queue->queue_attachment(
        room_id, "m.room.message", {{"msgtype", "m.file"}, {"body", "nota.txt"}},
        {"nota.txt", "text/plain",
         std::vector<std::uint8_t>(secret_bytes.begin(), secret_bytes.end())},
        "f1"));
    ASSERT_TRUE(alice->settled("t1"));
    ASSERT_TRUE(alice->settled("f1"));
    ASSERT_EQ(alice->whats("f1").back(), "sent");

    std::vector<std::string> event_ids;
    for (const auto* txn : {"t1", "f1"}) {
        const auto held = events_under(server, room_id, txn);
        ASSERT_EQ(held.size(), 1u);
        // Both entries were queued as m.room.message, so the type seen here shows that the queue
        // encrypted them on the way out.
        EXPECT_EQ(held[0]["type"], "m.room.encrypted");
        EXPECT_FALSE(held[0]["content"].contains("body"));
        event_ids.push_back(held[0]["event_id"].get<std::string>());
    }
    // An ASSERT that fails in this lambda leaves only the lambda; the test goes on after it.
    server.with_state([&](testing::HomeserverState& state) {
        ASSERT_EQ(state.media.files.size(), 1u);
        const auto& stored = state.media.files.begin()->second;
        EXPECT_EQ(stored.bytes.find("segreto"), std::string::npos) << "uploaded encrypted";
        // Matrix encrypts attachments in counter mode, which adds no padding: the 29 clear bytes
        // stay 29, so equal sizes do not mean clear text.
        EXPECT_EQ(stored.bytes.size(), secret_bytes.size());
    });

    // Bob has not synced since the fixture was set up, so this round must bring both events and
    // what he needs to decrypt them.
    round(*bob);
    const auto message = bob_item(event_ids[0]);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->content().value("body", ""), "segreto");
    const auto file = bob_item(event_ids[1]);
    ASSERT_TRUE(file);
    ASSERT_FALSE(file->undecryptable);
    EXPECT_FALSE(file->content().contains("url")) << "no clear link in an encrypted room";
    // A missing "file" entry becomes an empty object, so it shows up as a parse failure below and
    // not as a JSON exception.
    auto source = parse_encrypted_file(file->content().value("file", json::object()));
    ASSERT_TRUE(source) << source.error().detail;
    auto downloaded =
        testing::run_awaitable(io, bob->client->download_media(*source, MediaTransferLimits{}));
    ASSERT_TRUE(downloaded) << downloaded.error().detail;
    // The server's copy lacks the word "segreto", so matching bytes here mean the download also
    // decrypted them.
    EXPECT_EQ(std::string(downloaded->bytes.begin(), downloaded->bytes.end()), secret_bytes);
}

} // namespace
} // namespace pomeli::mx
