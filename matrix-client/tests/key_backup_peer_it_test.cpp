// Key backup against the independent peer (testing/e2ee-peer) as another device of the same
// account: a backup we wrote, found by the peer through a recovery key we made, opens our room
// keys there; a backup the peer wrote opens the peer's room keys here.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/key_backup.hpp"
#include "matrix-client/src/crypto/megolm_handles.hpp"
#include "matrix-client/src/crypto/megolm_machine.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/crypto/recovery.hpp"
#include "matrix-client/tests/support/synced_client.hpp"

#include "testing/e2ee_peer.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace pomeli::mx {
namespace {

using nlohmann::json;
using testing::E2eePeer;
using testing::HomeserverState;
using testing::run_awaitable;

// Holds two devices of one account on one server: the peer and our own client. They share nothing
// but the server, so whatever one learns of the other's keys in a test has to pass through it or
// be handed over by the test.
class KeyBackupPeerIt : public ::testing::Test {
  protected:
    KeyBackupPeerIt() {
        // The peer's sign-in sets the account's password; our device signs in with the same.
        alice = peer.sign_in(server, "alice");
        // Replaces the directory's mode with access for the owner only, and does so before the
        // client is given the directory.
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
        ours = std::make_unique<testing::SyncedClient>(
            server, io, pool, dir.path(), alice["user_id"].get<std::string>(), "password of alice");
    }
    ~KeyBackupPeerIt() override {
        // The client was built on io, pool and dir, so it goes first; join() then waits for work
        // still in the pool while those members are alive.
        ours.reset();
        pool.join();
    }
    const std::string user_id() const { return alice["user_id"]; }

    testing::FixtureHomeserver server;
    E2eePeer peer;
    json alice;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir dir;
    std::unique_ptr<testing::SyncedClient> ours;
};

TEST_F(KeyBackupPeerIt, OurBackupOpensForThePeerThroughOurRecoveryKey) {
    // A room key of our own device's session, as our sends make it, and one message in it.
    auto olm = ours->client->crypto();
    // Made directly instead of by sending through the client, so that the test holds the outbound
    // session and can encrypt with it.
    auto session = *OutboundGroupSession::create(system_random);
    std::string room_id;
    server.with_state([&](HomeserverState& state) {
        testing::RoomSpec spec{.creator = user_id()};
        // Encryption is part of the room's initial state, so the room is encrypted before the
        // message goes in.
        spec.initial_state.push_back({{"type", "m.room.encryption"},
                                      {"state_key", ""},
                                      {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}});
        room_id = *testing::create_room(state, spec);
    });
    // Taken before the message is encrypted below. A Megolm session key opens messages from its
    // own index onward, so one exported after encrypt() would start at index 1 and miss the
    // message at index 0.
    const auto key = session.session_key();
    // Stores the key as an inbound session under our own identity keys. This is the one key the
    // device holds for upload_room_keys to send later.
    ASSERT_TRUE(ours->client->room_encryption()->decryptor().receive_room_key(
        {{"algorithm", "m.megolm.v1.aes-sha2"},
         {"room_id", room_id},
         {"session_id", session.session_id()},
         {"session_key", std::string(key.view())}},
        olm->curve25519_key(), olm->ed25519_key()));
    const json plain = {{"type", "m.room.message"},
                        {"room_id", room_id},
                        {"content", {{"msgtype", "m.text"}, {"body", "from our backup"}}}};
    const json content = {{"algorithm", "m.megolm.v1.aes-sha2"},
                          {"sender_key", olm->curve25519_key()},
                          {"device_id", olm->device_id()},
                          {"session_id", session.session_id()},
                          {"ciphertext", *session.encrypt(plain.dump())}};
    server.with_state([&](HomeserverState& state) {
        // A failed assertion here leaves only the lambda; the test is marked as failed but goes
        // on.
        ASSERT_TRUE(testing::send_event(state, room_id, user_id(), olm->device_id(),
                                        "m.room.encrypted", "t1", content));
    });

    auto recovery_key = run_awaitable(io, set_up_recovery(*ours->client));
    ASSERT_TRUE(recovery_key) << recovery_key.error().detail;
    // Recovery has to be set up first, since that makes the backup version the key is uploaded to.
    // The count is exact: the one session received above.
    EXPECT_EQ(run_awaitable(io, upload_room_keys(*ours->client)), 1u);

    const auto before = peer.call({{"op", "messages"}, {"room", room_id}, {"count", 0}});
    ASSERT_EQ(before["messages"].size(), 1u) << before;
    // The peer sees the event but cannot read it, so the body found after the restore can only
    // have come with the backup's key.
    EXPECT_FALSE(before["messages"][0].contains("body")) << "no key until the backup";
    // The peer is given nothing but the recovery key, so it has to reach the backup's own key
    // through what our device stored on the server.
    const auto restored =
        peer.call({{"op", "backup_restore"}, {"recovery_key", std::string(recovery_key->view())}});
    EXPECT_EQ(restored["imported"], 1);
    const auto after = peer.call({{"op", "messages"}, {"room", room_id}, {"count", 1}});
    ASSERT_EQ(after["messages"].size(), 1u) << after;
    EXPECT_EQ(after["messages"][0].value("body", ""), "from our backup") << after;
}

TEST_F(KeyBackupPeerIt, ThePeersBackupOpensHere) {
    // The peer makes the room and sends the message, so the room key starts out on its side alone.
    const std::string room_id = peer.call({{"op", "create_room"}})["room_id"];
    const std::string event_id = peer.call(
        {{"op", "send"}, {"room", room_id}, {"body", "from the peer's backup"}})["event_id"];
    const auto backup = peer.call({{"op", "backup_create"}});
    // A lower bound, because the peer may back up other sessions than the one for this message.
    EXPECT_GE(backup["uploaded"].get<int>(), 1);

    auto key = BackupDecryptionKey::from_base64(backup["key"].get<std::string>());
    ASSERT_TRUE(key);
    // The key is moved into the call and must not be used afterwards; the version that comes back
    // is compared with the one the peer made.
    auto enabled = run_awaitable(io, enable_backup_with_key(*ours->client, std::move(*key)));
    ASSERT_TRUE(enabled) << enabled.error().detail;
    EXPECT_EQ(*enabled, backup["version"]);
    auto restored = run_awaitable(io, download_room_keys(*ours->client, room_id));
    ASSERT_TRUE(restored) << restored.error().detail;
    // Counted as stored, so our device did not hold this key before the download.
    EXPECT_EQ(restored->stored, 1u);
    EXPECT_EQ(restored->refused, 0u);

    json event;
    server.with_state([&](HomeserverState& state) {
        const auto& room = state.data.rooms.at(room_id);
        // event_index maps the event id to its position in room.events. The event is copied out
        // because the room belongs to the server's state, while decryption happens outside
        // with_state().
        event = room.events[room.event_index.at(event_id)].event;
    });
    // The event is passed straight to the decryptor, so the test needs no sync to deliver it.
    const auto read = ours->client->room_encryption()->decryptor().decrypt(room_id, event);
    ASSERT_TRUE(read) << to_string(read.error().reason);
    EXPECT_EQ(read->event["content"]["body"], "from the peer's backup");
}

} // namespace
} // namespace pomeli::mx
