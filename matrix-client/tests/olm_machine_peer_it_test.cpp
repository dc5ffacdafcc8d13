// Our crypto machine's Olm traffic read and written by an independent implementation (the peer
// under testing/e2ee-peer) through the fixture homeserver: the room key the peer shares with our
// device arrives decrypted with the peer's keys, and a room key we send the peer over Olm lets it
// read a room event encrypted with that key.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"

#include "testing/e2ee_peer.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <olm/olm.h>
#include <olm/outbound_group_session.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HomeserverState;

// A Megolm session made straight with libolm: room encryption itself is not under test here,
// only that the key reaches the peer over our Olm.
class GroupSession {
  public:
    // libolm builds the session inside memory the caller supplies, so memory_ is sized first and
    // session_ then points into its buffer.
    GroupSession() : memory_(olm_outbound_group_session_size()) {
        session_ = olm_outbound_group_session(memory_.data());
        std::vector<std::uint8_t> random(olm_init_outbound_group_session_random_length(session_));
        // A fixed pattern stands in for randomness, which makes the session the same on each run:
        // 3, 10, 17 and so on, with the cast keeping the low byte, so i = 37 gives 262 and is
        // stored as 6.
        for (std::size_t i = 0; i < random.size(); ++i)
            random[i] = static_cast<std::uint8_t>(i * 7 + 3);
        olm_init_outbound_group_session(session_, random.data(), random.size());
    }
    // Wipes the session in place. The destructor body runs before memory_ is released, so the
    // pointer is still valid here.
    ~GroupSession() { olm_clear_outbound_group_session(session_); }

    std::string id() {
        std::string out(olm_outbound_group_session_id_length(session_), '\0');
        // The length call gives the buffer size, and the second call fills the buffer and returns
        // the bytes written, to which the string is trimmed. A libolm failure returns the largest
        // size_t, and resize then throws std::length_error instead of passing on a bad string;
        // key() and encrypt() work the same way.
        out.resize(olm_outbound_group_session_id(
            session_, reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
        return out;
    }
    // Exports the ratchet at its current message index, so the receiver can read messages from
    // that index on. Call it before encrypt() for any message the receiver must be able to read.
    std::string key() {
        std::string out(olm_outbound_group_session_key_length(session_), '\0');
        out.resize(olm_outbound_group_session_key(
            session_, reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
        return out;
    }
    // Each call moves the ratchet on by one message, so encrypting the same text twice gives
    // different output.
    std::string encrypt(const std::string& plaintext) {
        std::string out(olm_group_encrypt_message_length(session_, plaintext.size()), '\0');
        out.resize(olm_group_encrypt(
            session_, reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size(),
            reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
        return out;
    }

  private:
    // Must not be resized once the session exists, since session_ points into its buffer. It is
    // declared before session_ so that it is also constructed first.
    std::vector<std::uint8_t> memory_;
    OlmOutboundGroupSession* session_;
};

// Alice is our client under test, talking to the fixture homeserver. A test calls start_alice()
// once, then sync() whenever Alice should receive events and send what her crypto machine has
// pending.
class OlmMachinePeerIt : public ::testing::Test {
  protected:
    OlmMachinePeerIt() {
        auto built = HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        // ASSERT macros return from the function, which a constructor does not allow, so this is
        // an EXPECT.
        EXPECT_TRUE(built);
        http = *built;
        alice_id = server.register_user("alice", "alice password");
    }
    // The connection was opened on the client, so it goes first; the client is then shut down, and
    // the join waits for store work still on the pool before the temporary directory and the other
    // members are destroyed. The client is null if start_alice() did not get as far as building
    // it.
    ~OlmMachinePeerIt() override {
        connection.reset();
        if (client)
            client->shut_down();
        pool.join();
    }

    // Must come before sync(), which dereferences the connection opened here.
    void start_alice() {
        ClientBuilder b;
        b.homeserver(*parse_url(server.base_url() + "/"))
            .http_client(http)
            .request_timeout(5s)
            .sqlite_stores(dir.path(), SecretBuffer::copy_of(std::string_view("store secret")))
            .blocking_executor(pool.get_executor());
        auto built = testing::run_awaitable(io, b.build());
        ASSERT_TRUE(built) << built.error().detail;
        client = *built;
        auto login = testing::run_awaitable(
            io, client->login_password(*UserId::parse(alice_id),
                                       SecretBuffer::copy_of(std::string_view("alice password")),
                                       "test"));
        ASSERT_TRUE(login) << login.error().detail;
        // Registered before the connection is opened, so that no room key can arrive unobserved.
        // The handler only records the event, leaves the store and the transaction alone, and
        // reports success.
        client->crypto()->on_to_device(
            "m.room_key", [this](const DecryptedToDevice& event, CryptoStore&, StoreTransaction&) {
                room_keys.push_back(event);
                return std::expected<void, Error>{};
            });
        auto opened = SlidingSyncConnection::open(client, 0ms, 5s);
        ASSERT_TRUE(opened);
        connection = std::move(*opened);
    }

    // One sync round, then the crypto work that the round gave rise to. The lambda captures
    // nothing and takes the connection as a parameter, so the coroutine does not depend on the
    // closure's lifetime.
    void sync() {
        auto round = testing::run_awaitable(io, connection->sync_once());
        ASSERT_TRUE(round) << round.error().detail;
        auto outgoing = [](SlidingSyncConnection& c) -> boost::asio::awaitable<bool> {
            co_await c.process_crypto();
            co_return true;
        };
        testing::run_awaitable(io, outgoing(*connection));
    }

    // Members are destroyed in reverse order, so the server, declared first, outlives the client
    // and the connection that talk to it.
    testing::FixtureHomeserver server;
    std::shared_ptr<HttpClient> http;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir dir;
    std::string alice_id;
    std::shared_ptr<Client> client;
    std::unique_ptr<SlidingSyncConnection> connection;
    // Decrypted m.room_key events in order of arrival, filled by the handler from start_alice().
    std::vector<DecryptedToDevice> room_keys;
};

TEST_F(OlmMachinePeerIt, RoomKeysCrossOverOlmBothWaysWithTheIndependentPeer) {
    start_alice();
    sync(); // our device keys and one-time keys go up
    testing::E2eePeer bob;
    const auto signed_in = bob.sign_in(server, "bob");
    const std::string bob_id = signed_in["user_id"];
    const std::string bob_device = signed_in["device_id"];

    const std::string room =
        bob.call({{"op", "create_room"}, {"invite", {alice_id}}, {"encrypted", true}})["room_id"];
    // Alice's join is written straight into the server's state, as joining through our client is
    // not what this test is about.
    server.with_state(
        [&](HomeserverState& state) { ASSERT_TRUE(testing::join_room(state, room, alice_id)); });
    // Fetches the peer's device keys before its room key arrives, so that the decrypted event can
    // be tied to a known device; without them sender_device would stay empty. The same list later
    // gives the devices to send to.
    auto queried = testing::run_awaitable(io, client->crypto()->update_device_lists({bob_id}));
    ASSERT_TRUE(queried) << queried.error().detail;

    // The peer shares its room key with our device over Olm before its first message.
    bob.call({{"op", "send"}, {"room", room}, {"body", "ciao Alice"}});
    sync();
    ASSERT_EQ(room_keys.size(), 1u);
    const auto& key = room_keys.front();
    // The expected values come from the peer's own sign-in answer, so what we decrypted is
    // compared with what the other implementation says about itself.
    EXPECT_EQ(key.sender, bob_id);
    EXPECT_EQ(key.sender_device, bob_device);
    EXPECT_EQ(key.sender_curve25519, signed_in["curve25519"]);
    EXPECT_EQ(key.sender_ed25519, signed_in["ed25519"]);
    EXPECT_EQ(key.content["room_id"], room);
    EXPECT_EQ(key.content["algorithm"], "m.megolm.v1.aes-sha2");

    // Our room key reaches the peer over Olm: it then reads what we encrypt with it.
    GroupSession group;
    auto devices = client->crypto()->devices_of(bob_id);
    ASSERT_TRUE(devices);
    // The peer signed in once, so it has exactly one device.
    ASSERT_EQ(devices->size(), 1u);
    // The key is exported before group has encrypted anything, so it covers the message encrypted
    // below.
    auto report = testing::run_awaitable(
        io, client->crypto()->send_encrypted("m.room_key",
                                             {{"algorithm", "m.megolm.v1.aes-sha2"},
                                              {"room_id", room},
                                              {"session_id", group.id()},
                                              {"session_key", group.key()}},
                                             *devices));
    ASSERT_TRUE(report) << report.error().detail;
    EXPECT_EQ(report->sent.size(), 1u);
    EXPECT_TRUE(report->unreached.empty());

    const json plaintext = {{"type", "m.room.message"},
                            {"room_id", room},
                            {"content", {{"msgtype", "m.text"}, {"body", "ciao Bob"}}}};
    // The event goes straight into the room, bypassing our client's own sending. Its session_id
    // must be the one just shared, or the peer would find no key for it.
    server.with_state([&](HomeserverState& state) {
        ASSERT_TRUE(testing::send_event(state, room, alice_id, client->session()->device_id,
                                        "m.room.encrypted", "t1",
                                        {{"algorithm", "m.megolm.v1.aes-sha2"},
                                         {"sender_key", client->crypto()->curve25519_key()},
                                         {"device_id", client->session()->device_id},
                                         {"session_id", group.id()},
                                         {"ciphertext", group.encrypt(plaintext.dump())}}));
    });
    // Two messages are expected: the peer's own "ciao Alice" at index 0 and ours at index 1.
    const auto at_bob = bob.call({{"op", "messages"}, {"room", room}, {"count", 2}});
    ASSERT_EQ(at_bob["messages"].size(), 2u) << at_bob;
    EXPECT_EQ(at_bob["messages"][1]["body"], "ciao Bob") << at_bob;
    EXPECT_EQ(at_bob["messages"][1]["sender"], alice_id);
}

} // namespace
} // namespace pomeli::mx
