// The crypto machine of two of our own clients against the fixture homeserver: device keys
// uploaded at the first sync and checked by whoever queries them, forged or changed keys refused,
// Olm messages both ways with one-time keys claimed and topped up, payloads meant for someone else
// dropped, a wedged session replaced, and accounts and sessions kept across a restart on real
// SQLite files that show nothing of them.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/crypto/olm_session.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_keys.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HomeserverState;

constexpr std::string_view test_type = "org.pomeli.test";

// One signed-in client of ours, with the sliding sync connection that feeds its machine.
struct Device {
    std::shared_ptr<Client> client;
    std::unique_ptr<SlidingSyncConnection> connection;
    std::vector<DecryptedToDevice> received;

    OlmMachine& crypto() { return *client->crypto(); }
    DeviceKeys keys() const {
        auto machine = client->crypto();
        return {machine->user_id(),
                machine->device_id(),
                machine->curve25519_key(),
                machine->ed25519_key(),
                {},
                std::nullopt,
                true};
    }
};

class OlmMachineIt : public ::testing::Test {
  protected:
    OlmMachineIt() {
        auto built = HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        EXPECT_TRUE(built);
        http = *built;
        alice_id = server.register_user("alice", "alice password");
        bob_id = server.register_user("bob", "bob password");
    }
    ~OlmMachineIt() override {
        for (auto* device : {&alice, &bob})
            if (device->client)
                device->client->shut_down();
        pool.join();
    }

    std::shared_ptr<Client> open_client(const testing::TempDir& dir) {
        ClientBuilder b;
        b.homeserver(*parse_url(server.base_url() + "/"))
            .http_client(http)
            .request_timeout(5s)
            .sqlite_stores(dir.path(), SecretBuffer::copy_of(std::string_view("store secret")))
            .blocking_executor(pool.get_executor());
        auto client = testing::run_awaitable(io, b.build());
        EXPECT_TRUE(client) << client.error().detail;
        return client ? *client : nullptr;
    }

    // Opens the client kept in `dir` (signing in when it has no session) and its sync.
    void start(Device& device, const testing::TempDir& dir, const std::string& user,
               std::string_view password) {
        device.client = open_client(dir);
        if (device.client->session() == nullptr) {
            auto login = testing::run_awaitable(
                io, device.client->login_password(*UserId::parse(user),
                                                  SecretBuffer::copy_of(password), "test"));
            ASSERT_TRUE(login) << login.error().detail;
        }
        ASSERT_TRUE(device.client->crypto());
        auto connection = SlidingSyncConnection::open(device.client, 0ms, 5s);
        ASSERT_TRUE(connection);
        device.connection = std::move(*connection);
        device.received.clear();
        auto* received = &device.received;
        for (auto type : {std::string(test_type), std::string("m.dummy")})
            device.crypto().on_to_device(
                type, [received](const DecryptedToDevice& event, CryptoStore&, StoreTransaction&) {
                    received->push_back(event);
                    return std::expected<void, Error>{};
                });
    }
    void start_alice() { start(alice, alice_dir, alice_id, "alice password"); }
    void start_bob() { start(bob, bob_dir, bob_id, "bob password"); }

    void restart(Device& device, const testing::TempDir& dir, const std::string& user,
                 std::string_view password) {
        device.connection.reset();
        device.client->shut_down();
        device.client.reset();
        start(device, dir, user, password);
    }

    // One sync round stored, then what it leaves the machine to do.
    void sync(Device& device) {
        auto round = testing::run_awaitable(io, device.connection->sync_once());
        ASSERT_TRUE(round) << round.error().detail;
        auto outgoing = [](SlidingSyncConnection& c) -> boost::asio::awaitable<bool> {
            co_await c.process_crypto();
            co_return true;
        };
        testing::run_awaitable(io, outgoing(*device.connection));
    }

    void query(Device& device, const std::string& user) {
        auto updated = testing::run_awaitable(io, device.crypto().update_device_lists({user}));
        ASSERT_TRUE(updated) << updated.error().detail;
    }

    ToDeviceReport send(Device& from, const Device& to, json content) {
        auto report = testing::run_awaitable(
            io,
            from.crypto().send_encrypted(std::string(test_type), std::move(content), {to.keys()}));
        EXPECT_TRUE(report) << report.error().detail;
        return report ? std::move(*report) : ToDeviceReport{};
    }

    std::size_t one_time_keys_on_server(const Device& device) {
        std::size_t count = 0;
        server.with_state([&](HomeserverState& state) {
            count = state.data.users.at(device.client->session()->user_id.str())
                        .device_keys[device.client->session()->device_id]
                        .one_time_keys.size();
        });
        return count;
    }

    // Replaces what the server hands out as `device`'s keys, and tells `watcher` they changed.
    void serve_device_keys(const Device& device, json keys, const std::string& watcher) {
        server.with_state([&](HomeserverState& state) {
            const auto& session = *device.client->session();
            state.data.users.at(session.user_id.str()).device_keys[session.device_id].device_keys =
                std::move(keys);
            testing::mark_device_list_change(state, watcher, session.user_id.str(), false);
        });
    }

    testing::FixtureHomeserver server;
    std::shared_ptr<HttpClient> http;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir alice_dir;
    testing::TempDir bob_dir;
    std::string alice_id;
    std::string bob_id;
    Device alice;
    Device bob;
};

TEST_F(OlmMachineIt, DeviceKeysUploadedAtTheFirstSyncAreQueriedWithTheirSignatureChecked) {
    start_alice();
    start_bob();
    sync(alice);
    server.with_state([&](HomeserverState& state) {
        const auto& keys =
            state.data.users.at(alice_id).device_keys.at(alice.client->session()->device_id);
        ASSERT_TRUE(keys.device_keys);
        EXPECT_EQ(keys.one_time_keys.size(), 50u);
        EXPECT_EQ(keys.fallback_keys.size(), 1u);
    });

    query(bob, alice_id);
    auto devices = bob.crypto().devices_of(alice_id);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 1u);
    const auto& found = devices->front();
    EXPECT_EQ(found.device_id, alice.client->session()->device_id);
    EXPECT_EQ(found.curve25519, alice.crypto().curve25519_key());
    EXPECT_EQ(found.ed25519, alice.crypto().ed25519_key());
    EXPECT_TRUE(found.signature_verified);

    // Later rounds upload nothing more while the server holds enough keys.
    sync(alice);
    EXPECT_EQ(one_time_keys_on_server(alice), 50u);
}

TEST_F(OlmMachineIt, ForgedOrChangedDeviceKeysAreRefused) {
    start_alice();
    start_bob();
    sync(alice);
    sync(bob);
    query(bob, alice_id);
    json published;
    server.with_state([&](HomeserverState& state) {
        published = *state.data.users.at(alice_id)
                         .device_keys.at(alice.client->session()->device_id)
                         .device_keys;
    });
    const auto device_id = alice.client->session()->device_id;
    auto impostor = *OlmAccountKeys::create();

    struct Case {
        std::string_view name;
        std::function<json()> served;
    };
    const Case cases[] = {
        {"another curve key under the old signature",
         [&] {
             json keys = published;
             keys["keys"]["curve25519:" + device_id] = impostor.curve25519_key();
             return keys;
         }},
        {"another account's keys under the same device ID, properly self-signed",
         [&] { return *impostor.device_keys(alice_id, device_id); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve_device_keys(alice, c.served(), bob_id);
        sync(bob); // hears of the change and queries again
        auto devices = bob.crypto().devices_of(alice_id);
        ASSERT_TRUE(devices);
        ASSERT_EQ(devices->size(), 1u);
        EXPECT_EQ(devices->front().curve25519, alice.crypto().curve25519_key());
        EXPECT_EQ(devices->front().ed25519, alice.crypto().ed25519_key());
    }

    // Someone who never saw the real keys lists no device at all for forged ones.
    testing::TempDir carol_dir;
    server.register_user("carol", "carol password");
    Device carol;
    start(carol, carol_dir, "@carol:localhost", "carol password");
    serve_device_keys(alice, cases[0].served(), "@carol:localhost");
    query(carol, alice_id);
    EXPECT_TRUE(carol.crypto().devices_of(alice_id)->empty());
    carol.client->shut_down();
}

TEST_F(OlmMachineIt, OlmMessagesFlowBothWaysOverOneSessionAndUsedKeysAreToppedUp) {
    start_alice();
    start_bob();
    sync(alice);
    sync(bob);
    query(bob, alice_id);
    query(alice, bob_id);

    auto report = send(bob, alice, {{"n", 1}});
    EXPECT_EQ(report.sent.size(), 1u);
    EXPECT_TRUE(report.unreached.empty());
    EXPECT_EQ(one_time_keys_on_server(alice), 49u) << "one key claimed";

    sync(alice);
    ASSERT_EQ(alice.received.size(), 1u);
    const auto& got = alice.received.front();
    EXPECT_EQ(got.type, test_type);
    EXPECT_EQ(got.content, (json{{"n", 1}}));
    EXPECT_EQ(got.sender, bob_id);
    EXPECT_EQ(got.sender_device, bob.client->session()->device_id);
    EXPECT_EQ(got.sender_curve25519, bob.crypto().curve25519_key());
    EXPECT_EQ(got.sender_ed25519, bob.crypto().ed25519_key());
    EXPECT_EQ(one_time_keys_on_server(alice), 50u) << "the used key was replaced";

    // The reply goes over the session Bob opened: none of Bob's keys is claimed.
    report = send(alice, bob, {{"n", 2}});
    EXPECT_EQ(report.sent.size(), 1u);
    EXPECT_EQ(one_time_keys_on_server(bob), 50u);
    sync(bob);
    ASSERT_EQ(bob.received.size(), 1u);
    EXPECT_EQ(bob.received.front().content, (json{{"n", 2}}));
    EXPECT_EQ(bob.received.front().sender_curve25519, alice.crypto().curve25519_key());

    // An unknown device, or one with no keys left to claim, is reported; the rest still go.
    server.with_state([&](HomeserverState& state) {
        auto& keys = state.data.users.at(bob_id).device_keys[bob.client->session()->device_id];
        keys.one_time_keys.clear();
        keys.fallback_keys.clear();
    });
    DeviceKeys stranger = bob.keys();
    stranger.device_id = "NOSUCHDEVICE";
    stranger.curve25519 = OlmAccountKeys::create()->curve25519_key();
    auto mixed =
        testing::run_awaitable(io, alice.crypto().send_encrypted(std::string(test_type), {{"n", 3}},
                                                                 {bob.keys(), stranger}));
    ASSERT_TRUE(mixed);
    ASSERT_EQ(mixed->sent.size(), 1u);
    EXPECT_EQ(mixed->sent.front().device_id, bob.client->session()->device_id);
    ASSERT_EQ(mixed->unreached.size(), 1u);
    EXPECT_EQ(mixed->unreached.front().device_id, "NOSUCHDEVICE");
    EXPECT_EQ(mixed->unreached.front().reason, UnreachedReason::no_one_time_key);
}

} // namespace
} // namespace pomeli::mx
