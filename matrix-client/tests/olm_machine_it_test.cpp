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
    auto fallback_id = [&] {
        std::string id;
        server.with_state([&](HomeserverState& state) {
            const auto& keys =
                state.data.users.at(alice_id).device_keys.at(alice.client->session()->device_id);
            id = keys.fallback_keys.at("signed_curve25519").key_id;
        });
        return id;
    };
    const auto first_fallback = fallback_id();
    sync(alice);
    EXPECT_EQ(one_time_keys_on_server(alice), 50u);
    EXPECT_EQ(fallback_id(), first_fallback);

    // Once the fallback key was handed out, a new one replaces it.
    server.with_state([&](HomeserverState& state) {
        auto& keys =
            state.data.users.at(alice_id).device_keys.at(alice.client->session()->device_id);
        keys.fallback_keys.at("signed_curve25519").used = true;
        keys.counts_stream = testing::next_stream(state);
    });
    sync(alice);
    EXPECT_NE(fallback_id(), first_fallback);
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

TEST_F(OlmMachineIt, PayloadsNotMeantForUsOrClaimingAnotherKeyAreDropped) {
    start_alice();
    sync(alice);
    // A device of Dave's driven by hand, so that it can put anything in its payloads.
    testing::UserClient dave{server, "dave"};
    const auto dave_device = dave.user().device_id;
    auto raw = *OlmAccountKeys::create();
    const std::string v3 = "/_matrix/client/v3";
    ASSERT_EQ(dave.post(v3 + "/keys/upload",
                        {{"device_keys", *raw.device_keys(dave.user_id(), dave_device)}})
                  .status,
              200);
    query(alice, dave.user_id());
    const auto alice_device = alice.client->session()->device_id;
    const auto claimed =
        dave.post(v3 + "/keys/claim",
                  {{"one_time_keys", {{alice_id, {{alice_device, "signed_curve25519"}}}}}})
            .json_body()["one_time_keys"][alice_id][alice_device];
    ASSERT_EQ(claimed.size(), 1u);
    auto session = OlmSessionKeys::outbound(raw, alice.crypto().curve25519_key(),
                                            claimed.begin()->at("key").get<std::string>());
    ASSERT_TRUE(session);

    const json good = {
        {"type", test_type},
        {"content", {{"n", 1}}},
        {"sender", dave.user_id()},
        {"recipient", alice_id},
        {"recipient_keys", {{"ed25519", alice.crypto().ed25519_key()}}},
        {"keys", {{"ed25519", raw.ed25519_key()}}},
    };
    struct Case {
        std::string_view name;
        std::function<void(json&)> change;
        bool taken;
    };
    const Case cases[] = {
        {"as a real device sends it", [](json&) {}, true},
        {"naming another sender than the one it came from", [&](json& p) { p["sender"] = bob_id; },
         false},
        {"for another user", [&](json& p) { p["recipient"] = bob_id; }, false},
        {"for another device of Alice's",
         [&](json& p) { p["recipient_keys"]["ed25519"] = raw.ed25519_key(); }, false},
        {"claiming an Ed25519 key that is not its device's",
         [&](json& p) { p["keys"]["ed25519"] = alice.crypto().ed25519_key(); }, false},
        {"claiming no Ed25519 key", [](json& p) { p.erase("keys"); }, false},
        {"as a real device sends it, once more", [](json&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json payload = good;
        c.change(payload);
        auto message = session->encrypt(payload.dump());
        ASSERT_TRUE(message);
        server.with_state([&](HomeserverState& state) {
            testing::send_to_device(state, dave.user_id(), alice_id, alice_device,
                                    "m.room.encrypted",
                                    {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
                                     {"sender_key", raw.curve25519_key()},
                                     {"ciphertext",
                                      {{alice.crypto().curve25519_key(),
                                        {{"type", message->type}, {"body", message->body}}}}}});
        });
        alice.received.clear();
        sync(alice);
        ASSERT_EQ(alice.received.size(), c.taken ? 1u : 0u);
        if (c.taken) {
            EXPECT_EQ(alice.received.front().sender_device, dave_device);
            EXPECT_EQ(alice.received.front().sender_ed25519, raw.ed25519_key());
        }
    }
}

TEST_F(OlmMachineIt, AWedgedSessionIsReplacedAndAnnouncedWithADummyEvent) {
    start_alice();
    start_bob();
    sync(alice);
    sync(bob);
    query(alice, bob_id);
    query(bob, alice_id);
    send(bob, alice, {{"n", 1}});
    sync(alice);
    ASSERT_EQ(alice.received.size(), 1u);

    // Alice loses her side of the session (a copy of her store from before it existed): what
    // Bob sends over it no longer decrypts.
    ASSERT_TRUE(
        alice.client->stores().crypto->remove("olm.sessions:" + bob.crypto().curve25519_key()));
    send(bob, alice, {{"n", 2}});
    sync(alice);
    EXPECT_EQ(alice.received.size(), 1u);
    EXPECT_EQ(one_time_keys_on_server(bob), 49u) << "Alice claimed a key for a new session";

    sync(bob);
    ASSERT_EQ(bob.received.size(), 1u);
    EXPECT_EQ(bob.received.front().type, "m.dummy");
    EXPECT_EQ(bob.received.front().sender, alice_id);

    // Bob now sends over the new session, the one with the latest activity.
    send(bob, alice, {{"n", 3}});
    sync(alice);
    ASSERT_EQ(alice.received.size(), 2u);
    EXPECT_EQ(alice.received.back().content, (json{{"n", 3}}));

    // Another message that does not decrypt, within the hour, makes no second new session:
    // both sides replacing sessions in answer to each other would never settle.
    server.with_state([&](HomeserverState& state) {
        testing::send_to_device(
            state, bob_id, alice_id, alice.client->session()->device_id, "m.room.encrypted",
            {{"algorithm", "m.olm.v1.curve25519-aes-sha2"},
             {"sender_key", bob.crypto().curve25519_key()},
             {"ciphertext",
              {{alice.crypto().curve25519_key(), {{"type", 1}, {"body", "AwoghAAAAAAAAAAA"}}}}}});
    });
    const auto bob_keys = one_time_keys_on_server(bob);
    sync(alice);
    EXPECT_EQ(alice.received.size(), 2u);
    EXPECT_EQ(one_time_keys_on_server(bob), bob_keys);
}

TEST_F(OlmMachineIt, AnAnswerRolledBackComesAgainAndStillDecrypts) {
    start_alice();
    start_bob();
    sync(alice);
    sync(bob);
    query(bob, alice_id);
    // The first message of a session: taking it uses up one of Alice's one-time keys.
    send(bob, alice, {{"n", 1}});

    int calls = 0;
    alice.crypto().on_to_device(std::string(test_type),
                                [&](const DecryptedToDevice& event, CryptoStore&,
                                    StoreTransaction&) -> std::expected<void, Error> {
                                    if (++calls == 1)
                                        return std::unexpected(
                                            Error::make(ErrorKind::store_io, "disk full"));
                                    alice.received.push_back(event);
                                    return {};
                                });
    auto failed = testing::run_awaitable(io, alice.connection->sync_once());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::store_io);

    // Neither the session nor the spent key stayed behind in memory, so the same message makes
    // the same session again.
    sync(alice);
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(alice.received.size(), 1u);
    EXPECT_EQ(alice.received.front().content, (json{{"n", 1}}));
}

// Whether any file under `dir` holds `needle`.
bool some_file_holds(const std::filesystem::path& dir, std::string_view needle) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), {}};
        if (bytes.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

TEST_F(OlmMachineIt, AccountAndSessionsSurviveARestartAndNoKeyIsReadableOnDisk) {
    start_alice();
    start_bob();
    sync(alice);
    sync(bob);
    query(alice, bob_id);
    query(bob, alice_id);
    const std::string secret = "room-key-material-7f3a";
    send(bob, alice, {{"session_key", secret}});
    sync(alice);
    ASSERT_EQ(alice.received.size(), 1u);
    const auto curve = alice.crypto().curve25519_key();
    const auto ed = alice.crypto().ed25519_key();
    auto pickle_key = alice.client->stores().crypto->pickle_key();
    ASSERT_TRUE(pickle_key);
    const std::string pickle_key_bytes(pickle_key->view());

    restart(alice, alice_dir, alice_id, "alice password");
    restart(bob, bob_dir, bob_id, "bob password");
    // Restoring the session the client was built with keeps its machine and the handlers on it.
    const auto machine = alice.client->crypto();
    const auto& session = *alice.client->session();
    ASSERT_TRUE(alice.client->restore_session({session.user_id, session.device_id,
                                               SecretBuffer::copy_of(session.access_token.bytes()),
                                               std::nullopt}));
    EXPECT_EQ(alice.client->crypto(), machine);
    EXPECT_EQ(alice.crypto().curve25519_key(), curve);
    EXPECT_EQ(alice.crypto().ed25519_key(), ed);
    sync(alice);
    EXPECT_EQ(one_time_keys_on_server(alice), 50u) << "nothing uploaded twice";

    // Both ends carry on over the session they had: nothing is claimed.
    send(bob, alice, {{"n", 2}});
    EXPECT_EQ(one_time_keys_on_server(alice), 50u);
    sync(alice);
    ASSERT_EQ(alice.received.size(), 1u);
    EXPECT_EQ(alice.received.front().content, (json{{"n", 2}}));
    send(alice, bob, {{"n", 3}});
    EXPECT_EQ(one_time_keys_on_server(bob), 50u);
    sync(bob);
    ASSERT_EQ(bob.received.size(), 1u);

    alice.connection.reset();
    alice.client->shut_down();
    for (const auto* dir : {&alice_dir, &bob_dir}) {
        EXPECT_FALSE(some_file_holds(dir->path(), secret));
        EXPECT_FALSE(some_file_holds(dir->path(), ed));
        EXPECT_FALSE(some_file_holds(dir->path(), curve));
        EXPECT_FALSE(some_file_holds(dir->path(), pickle_key_bytes));
    }
}

} // namespace
} // namespace pomeli::mx
