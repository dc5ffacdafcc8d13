// The timelines' decryption hook over Megolm, against the fixture homeserver: encrypted events a
// client syncs stay undecryptable rows until their room key arrives, then turn into text in
// place, a row whose sender could not be checked says so, and so does one opened by a key from
// the backup until the sender's own key arrives; the client tells of each such change.
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/crypto/megolm_decryption.hpp"
#include "matrix-client/src/crypto/megolm_decryption_hook.hpp"
#include "matrix-client/src/crypto/megolm_encryption.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/send/room_send.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/store_set.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"
#include "matrix-client/tests/support/synced_client.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using nlohmann::json;

class MegolmTimelineIt : public ::testing::Test {
  protected:
    MegolmTimelineIt() {
        bob_id = server.register_user("bob", "bob password");
        server.with_state([&](testing::HomeserverState& state) {
            testing::RoomSpec spec;
            spec.creator = alice.user_id();
            spec.invite = {bob_id};
            spec.initial_state = {{{"type", "m.room.encryption"},
                                   {"state_key", ""},
                                   {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}};
            room_id = *testing::create_room(state, spec);
            EXPECT_TRUE(testing::join_room(state, room_id, bob_id));
        });

        // Alice's Megolm side in store files of its own; her events go out as the plain PUT.
        auto opened = testing::run_awaitable(
            io, open_store_set(alice_dir.path(), SecretBuffer::copy_of(std::string_view("s")),
                               pool.get_executor()));
        EXPECT_TRUE(opened.has_value());
        alice_stores = std::move(*opened);
        alice_store.emplace(*MegolmStore::open(*alice_stores.crypto));
        alice_decryptor = std::make_unique<MegolmDecryptor>(
            *MegolmStore::open(*alice_stores.crypto), DeviceLookup{});
        alice_encryptor = std::make_unique<MegolmEncryptor>(
            *alice_store, *alice_decryptor,
            OwnDevice{alice.user_id(), alice.user().device_id, "alice-curve", "alice-ed"});
        http = *HttpClientBuilder().trust_root_pem(server.ca_pem()).build();

        bob.emplace(server, io, pool, bob_dir.path(), bob_id, "bob password");
        decryptor = std::make_shared<MegolmDecryptor>(
            *MegolmStore::open(*bob->client->stores().crypto),
            [](std::string_view, std::string_view) { return KnownDevice{}; });
        bob->client->event_cache()->set_decryption_hook(
            std::make_shared<MegolmDecryptionHook>(decryptor), io.get_executor());
        bob->subscribe(room_id);
        late = bob->client->notifications().late_decryptions.subscribe(
            io.get_executor(), [this](const RoomEventsDecrypted& d) { decrypted.push_back(d); });
    }
    ~MegolmTimelineIt() override {
        bob.reset();
        pool.join();
    }

    // The event ID the server gave.
    std::string send(std::string_view body, std::string txn) {
        auto content = alice_encryptor->encrypt(room_id, "m.room.message",
                                                {{"msgtype", "m.text"}, {"body", body}});
        EXPECT_TRUE(content.has_value());
        if (!content)
            return {};
        const auto token = SecretBuffer::copy_of(alice.user().access_token);
        auto sent = testing::run_awaitable(
            io, put_room_event(*http, *parse_url(server.base_url() + "/"), std::chrono::seconds(10),
                               token, *RoomId::parse(room_id), "m.room.encrypted", *content, txn));
        EXPECT_TRUE(sent.has_value()) << sent.error().detail;
        return sent ? *sent : std::string();
    }

    // The bodies Bob's timeline shows, oldest first; "?" for an undecryptable event.
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (const auto& item : bob->live(room_id)->items()) {
            if (item.is_virtual())
                continue;
            if (item.undecryptable)
                out.push_back("?");
            else if (item.event.type == "m.room.message")
                out.push_back(item.content().value("body", ""));
        }
        return out;
    }

    testing::FixtureHomeserver server;
    testing::UserClient alice{server, "alice"};
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir alice_dir;
    testing::TempDir bob_dir;
    std::string bob_id;
    std::string room_id;
    StoreSet alice_stores;
    std::optional<MegolmStore> alice_store;
    std::unique_ptr<MegolmDecryptor> alice_decryptor;
    std::unique_ptr<MegolmEncryptor> alice_encryptor;
    std::shared_ptr<HttpClient> http;
    std::optional<testing::SyncedClient> bob;
    std::shared_ptr<MegolmDecryptor> decryptor;
    std::vector<RoomEventsDecrypted> decrypted;
    Subscription late;
};

TEST_F(MegolmTimelineIt, RowsWaitingForTheirKeyTurnIntoTextInPlace) {
    const RoomEncryptionSettings settings{"m.megolm.v1.aes-sha2", 604800000, 100};
    auto share =
        alice_encryptor->prepare(room_id, settings, true, {{bob_id, "BOB", "bob-curve"}}, 1000);
    ASSERT_TRUE(share.has_value());
    std::vector<std::string> sent{send("uno", "t1"), send("due", "t2")};
    std::ranges::sort(sent);
    bob->sync();
    EXPECT_EQ(bodies(), (std::vector<std::string>{"?", "?"}));
    std::vector<std::uint64_t> ids;
    for (const auto& item : bob->live(room_id)->items())
        ids.push_back(item.id);

    ASSERT_TRUE(decryptor->receive_room_key(share->room_key, "alice-curve", "alice-ed"));
    // The arrival reaches the timelines through the worker's io_context, not a sync.
    io.restart();
    const bool read = testing::run_until(
        io,
        [&] {
            return bodies() == std::vector<std::string>{"uno", "due"};
        },
        std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_TRUE(read);
    testing::run_until(
        io, [&] { return !decrypted.empty(); },
        std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_EQ(decrypted, (std::vector<RoomEventsDecrypted>{{room_id, sent}}))
        << "one notice names both events";
    std::vector<std::uint64_t> after;
    for (const auto& item : bob->live(room_id)->items()) {
        after.push_back(item.id);
        // Bob's view of Alice's devices was never fetched here: the row says so.
        if (item.event.type == "m.room.message") {
            EXPECT_TRUE(item.sender_unchecked);
        }
    }
    EXPECT_EQ(after, ids);
}

TEST_F(MegolmTimelineIt, AKeyForAnotherSessionLeavesTheRowsAsTheyAre) {
    const RoomEncryptionSettings settings{"m.megolm.v1.aes-sha2", 604800000, 100};
    auto share =
        alice_encryptor->prepare(room_id, settings, true, {{bob_id, "BOB", "bob-curve"}}, 1000);
    ASSERT_TRUE(share.has_value());
    send("uno", "t1");
    bob->sync();
    // Alice starts a new session; its key says nothing of the first one.
    ASSERT_TRUE(alice_encryptor->discard(room_id));
    auto other =
        alice_encryptor->prepare(room_id, settings, true, {{bob_id, "BOB", "bob-curve"}}, 1000);
    ASSERT_TRUE(other.has_value());
    ASSERT_NE(other->session_id, share->session_id);
    ASSERT_TRUE(decryptor->receive_room_key(other->room_key, "alice-curve", "alice-ed"));
    io.restart();
    testing::run_until(
        io, [] { return false; },
        std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    EXPECT_EQ(bodies(), std::vector<std::string>{"?"});
    EXPECT_TRUE(decrypted.empty()) << "nothing changed, nothing to tell";
}

TEST_F(MegolmTimelineIt, ARowOpenedByABackedUpKeyIsUnconfirmedUntilTheSendersKeyArrives) {
    // Bob knows Alice's device here, so only where the key came from can leave a row unconfirmed.
    auto checked = std::make_shared<MegolmDecryptor>(
        *MegolmStore::open(*bob->client->stores().crypto),
        [](std::string_view, std::string_view curve) {
            return curve == "alice-curve" ? KnownDevice{KnownDevice::Kind::found, "alice-ed"}
                                          : KnownDevice{KnownDevice::Kind::absent, {}};
        });
    bob->client->event_cache()->set_decryption_hook(std::make_shared<MegolmDecryptionHook>(checked),
                                                    io.get_executor());
    const RoomEncryptionSettings settings{"m.megolm.v1.aes-sha2", 604800000, 100};
    auto share =
        alice_encryptor->prepare(room_id, settings, true, {{bob_id, "BOB", "bob-curve"}}, 1000);
    ASSERT_TRUE(share.has_value());
    const std::string event_id = send("uno", "t1");
    bob->sync();
    // Open before the keys come, as a view holds it.
    const auto timeline = bob->live(room_id);
    const auto unconfirmed = [&]() -> std::optional<bool> {
        for (const auto& item : bob->live(room_id)->items())
            if (item.event.type == "m.room.message")
                return item.sender_unchecked;
        return std::nullopt;
    };
    const auto wait_for = [&](bool want) {
        io.restart();
        return testing::run_until(
            io, [&] { return unconfirmed() == want; },
            std::chrono::steady_clock::now() + std::chrono::seconds(10));
    };

    auto session =
        InboundGroupSession::from_session_key(share->room_key["session_key"].get<std::string>());
    ASSERT_TRUE(session.has_value());
    auto exported = session->export_at_first_index();
    ASSERT_TRUE(exported.has_value());
    std::vector<BackedUpRoomKey> keys;
    keys.push_back(
        {room_id, share->session_id, std::move(*exported), "alice-curve", "alice-ed", true});
    ASSERT_TRUE(checked->import_room_keys(std::move(keys)));
    EXPECT_TRUE(wait_for(true)) << "the backup's key opened the row as confirmed";
    EXPECT_EQ(bodies(), std::vector<std::string>{"uno"});

    ASSERT_EQ(checked->receive_room_key(share->room_key, "alice-curve", "alice-ed"),
              RoomKeyOutcome::stored);
    EXPECT_TRUE(wait_for(false)) << "the sender's own key left the row unconfirmed";
    testing::run_until(
        io, [&] { return decrypted.size() >= 2; },
        std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_EQ(decrypted, (std::vector<RoomEventsDecrypted>(2, {room_id, {event_id}})))
        << "opened, then confirmed";
}

// A member with the power to set state can send an encrypted event with a state key in the
// clear; what it decrypts to must never read as a change of the room's state.
TEST_F(MegolmTimelineIt, ADecryptedEventIsNeverAStateEvent) {
    const RoomEncryptionSettings settings{"m.megolm.v1.aes-sha2", 604800000, 100};
    auto share =
        alice_encryptor->prepare(room_id, settings, true, {{bob_id, "BOB", "bob-curve"}}, 1000);
    ASSERT_TRUE(share.has_value());
    struct Case {
        std::string type;
        std::string state_key;
        json content;
    };
    const Case cases[] = {
        {"m.room.name", "", {{"name", "Nome falso"}}},
        {"m.room.topic", "", {{"topic", "Argomento falso"}}},
        {"m.room.member", bob_id, {{"membership", "ban"}}},
        {"m.room.message", "", {{"msgtype", "m.text"}, {"body", "dentro"}}},
    };
    std::vector<std::string> sent_as_state;
    for (const auto& c : cases) {
        auto content = alice_encryptor->encrypt(room_id, c.type, c.content);
        ASSERT_TRUE(content.has_value());
        const auto reply = alice.put("/_matrix/client/v3/rooms/" + room_id +
                                         "/state/m.room.encrypted/" + c.state_key,
                                     *content);
        ASSERT_EQ(reply.status, 200) << c.type << ": " << reply.body;
        sent_as_state.push_back(reply.json_body()["event_id"].get<std::string>());
    }
    send("fuori", "t1");
    ASSERT_TRUE(decryptor->receive_room_key(share->room_key, "alice-curve", "alice-ed"));
    bob->sync();
    io.restart();
    ASSERT_TRUE(testing::run_until(
        io,
        [&] {
            return bodies() == std::vector<std::string>{"dentro", "fuori"};
        },
        std::chrono::steady_clock::now() + std::chrono::seconds(10)))
        << "the message sent as state reads as the message it is";
    std::size_t seen = 0;
    for (const auto& item : bob->live(room_id)->items()) {
        if (item.is_virtual() ||
            std::ranges::find(sent_as_state, item.event.event_id) == sent_as_state.end())
            continue;
        ++seen;
        SCOPED_TRACE(item.event.type);
        EXPECT_FALSE(item.undecryptable);
        EXPECT_EQ(item.event.state_key, std::nullopt);
    }
    EXPECT_EQ(seen, sent_as_state.size());
}

} // namespace
} // namespace pomeli::mx
