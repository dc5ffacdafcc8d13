// The room send against the fixture homeserver: a plain room gets the event once per transaction
// ID, an encrypted room gets only ciphertext after its room key went to every member's device
// (the unreachable ones reported), and no later state makes an encrypted room send in the clear.
// The Olm side is a stand-in here that hands room keys straight to the other devices' stores.
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/crypto/megolm_decryption.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/url.hpp"
#include "matrix-client/src/send/encrypted_send.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/store_set.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using nlohmann::json;
using testing::FixtureHomeserver;
using testing::UserClient;

// One device's Megolm state in its own store files.
struct DeviceState {
    // Opens this device's stores in its own directory and builds both Megolm halves over the one
    // crypto store. The parameter own hides the member and has been moved from by the time the
    // body runs, which is why the encryptor is given this->own.
    DeviceState(boost::asio::io_context& io, boost::asio::thread_pool& pool, OwnDevice own)
        : own(std::move(own)) {
        auto opened = testing::run_awaitable(
            io, open_store_set(dir.path(), SecretBuffer::copy_of(std::string_view("secret")),
                               pool.get_executor()));
        EXPECT_TRUE(opened.has_value());
        stores = std::move(*opened);
        store.emplace(*MegolmStore::open(*stores.crypto));
        decryptor =
            std::make_unique<MegolmDecryptor>(*MegolmStore::open(*stores.crypto), DeviceLookup{});
        // The encryptor is handed this device's decryptor too, which is how Alice can later read
        // her own messages although no room key is sent to her.
        encryptor = std::make_unique<MegolmEncryptor>(*store, *decryptor, this->own);
    }

    DeviceKeys keys() const {
        return {own.user_id, own.device_id, own.curve25519, own.ed25519, {}, {}, true};
    }

    testing::TempDir dir;
    OwnDevice own;
    StoreSet stores;
    std::optional<MegolmStore> store;
    std::unique_ptr<MegolmDecryptor> decryptor;
    std::unique_ptr<MegolmEncryptor> encryptor;
};

// Alice sends, Bob and Carol read. A send goes through send_room_event with Alice's store and
// encryptor; for an encrypted room that asks transport for device lists and devices and has it
// deliver the room key, then posts the event to the server. The transport's functions note what
// they were asked in queried and shared_to, which the tests compare.
class RoomSendIt : public ::testing::Test {
  protected:
    RoomSendIt() {
        http = *HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        homeserver = *parse_url(server.base_url() + "/");
        token = SecretBuffer::copy_of(alice.user().access_token);
        // Bob joins below while Carol stays invited, so the tests cover both kinds of member.
        room_id = alice.create_room({{"invite", json::array({bob.user_id(), carol.user_id()})}});
        EXPECT_EQ(bob.post("/_matrix/client/v3/rooms/" + testing::segment(room_id) + "/join",
                           json::object())
                      .status,
                  200);
        room = *RoomId::parse(room_id);
        transport.update_device_lists = [this](std::vector<std::string> users)
            -> boost::asio::awaitable<std::expected<void, Error>> {
            queried.push_back(std::move(users));
            co_return std::expected<void, Error>{};
        };
        transport.devices_of = [this](const std::string& user) {
            // operator[] gives an empty list for a user without an entry, such as Alice, rather
            // than an error.
            return std::expected<std::vector<DeviceKeys>, Error>(devices[user]);
        };
        transport.send_encrypted = [this](std::string type, json content,
                                          std::vector<DeviceKeys> to)
            -> boost::asio::awaitable<std::expected<ToDeviceReport, Error>> {
            ToDeviceReport report;
            for (auto& device : to) {
                // Noted before the outcome is known, so shared_to also names devices that could
                // not be reached.
                shared_to.push_back(device.device_id);
                auto receiver = receivers.find(device.device_id);
                // Only room keys for devices in receivers get through. With BOB, PHONE and CAROL
                // as targets, PHONE ends in unreached and the other two in sent.
                if (type != "m.room_key" || receiver == receivers.end()) {
                    report.unreached.push_back(
                        {device.user_id, device.device_id, UnreachedReason::no_one_time_key});
                    continue;
                }
                EXPECT_TRUE(receiver->second->decryptor->receive_room_key(
                    content, alice_device.own.curve25519, alice_device.own.ed25519));
                report.sent.push_back(std::move(device));
            }
            co_return report;
        };
        devices[bob.user_id()] = {bob_device.keys(), bob_phone};
        devices[carol.user_id()] = {carol_device.keys()};
        receivers = {{"BOB", &bob_device}, {"CAROL", &carol_device}};
    }
    ~RoomSendIt() override { pool.join(); }

    // The view is what the caller believes of the room's encryption and can be false on purpose.
    // With with_encryptor false the send gets a null encryptor, as in a client that has no
    // encryption machine.
    std::expected<SendReport, Error> send(RoomEncryptionView view, std::string type, json content,
                                          std::string txn, bool with_encryptor = true) {
        RoomSendRequest request{
            http.get(),      &homeserver,        std::chrono::seconds(10), &token, &room,
            std::move(type), std::move(content), std::move(txn),           now_ms, {}};
        return testing::run_awaitable(
            io,
            send_room_event(std::move(request), std::move(view), *alice_device.store,
                            with_encryptor ? alice_device.encryptor.get() : nullptr, &transport));
    }

    // The room's events as the server keeps them, oldest first, state left out.
    std::vector<json> timeline() {
        std::vector<json> out;
        server.with_state([&](testing::HomeserverState& state) {
            for (const auto& stored : state.data.rooms.at(room_id).events)
                if (!stored.event.contains("state_key"))
                    out.push_back(stored.event);
        });
        return out;
    }

    static json text(std::string_view body) { return {{"msgtype", "m.text"}, {"body", body}}; }

    const RoomEncryptionView encrypted{EncryptionState::encrypted,
                                       json{{"algorithm", "m.megolm.v1.aes-sha2"}}};
    const RoomEncryptionView plain{EncryptionState::not_encrypted, std::nullopt};

    FixtureHomeserver server;
    UserClient alice{server, "alice"};
    UserClient bob{server, "bob"};
    UserClient carol{server, "carol"};
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    std::shared_ptr<HttpClient> http;
    Url homeserver;
    SecretBuffer token;
    std::string room_id;
    RoomId room = *RoomId::parse("!placeholder:localhost");
    std::int64_t now_ms = 1000;

    // The user IDs have to match those the server gives alice, bob and carol, as devices is keyed
    // by the latter. The key strings are mere labels, enough because no Olm runs here.
    DeviceState alice_device{io, pool, {"@alice:localhost", "ALICE", "alice-curve", "alice-ed"}};
    DeviceState bob_device{io, pool, {"@bob:localhost", "BOB", "bob-curve", "bob-ed"}};
    DeviceState carol_device{io, pool, {"@carol:localhost", "CAROL", "carol-curve", "carol-ed"}};
    // Bob's phone is listed among his devices but has no entry in receivers, which makes it the
    // unreachable one.
    const DeviceKeys bob_phone{"@bob:localhost", "PHONE", "phone-curve", "phone-ed", {}, {}, true};
    std::map<std::string, std::vector<DeviceKeys>> devices;
    std::map<std::string, DeviceState*> receivers;
    RoomKeyTransport transport;
    std::vector<std::vector<std::string>> queried;
    std::vector<std::string> shared_to;
};

TEST_F(RoomSendIt, APlainRoomGetsTheEventOncePerTransactionId) {
    auto first = send(plain, "m.room.message", text("ciao"), "txn-1");
    ASSERT_TRUE(first.has_value()) << first.error().detail;
    EXPECT_FALSE(first->encrypted);
    // The same transaction ID makes the server return the first event's ID instead of storing a
    // second event, which is what lets a caller retry after a lost answer.
    auto retried = send(plain, "m.room.message", text("ciao"), "txn-1");
    ASSERT_TRUE(retried.has_value());
    EXPECT_EQ(retried->event_id, first->event_id);
    const auto events = timeline();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["content"]["body"], "ciao");
    EXPECT_TRUE(shared_to.empty());
}

TEST_F(RoomSendIt, ARoomWhoseEncryptionIsNotKnownGetsNothing) {
    // Unknown is not taken as unencrypted: the send fails before anything reaches the room, with
    // an error kind counted among the encryption errors.
    auto sent = send({EncryptionState::unknown, std::nullopt}, "m.room.message", text("x"), "t");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, ErrorKind::crypto_unavailable);
    EXPECT_TRUE(is_e2ee_error(sent.error().kind));
    EXPECT_TRUE(timeline().empty());
}

TEST_F(RoomSendIt, AnEncryptedRoomGetsCiphertextAfterTheKeyWentToEveryDeviceThatCouldTakeIt) {
    json reply = text("risposta");
    reply["m.relates_to"] = {{"m.in_reply_to", {{"event_id", "$earlier"}}}};
    auto sent = send(encrypted, "m.room.message", reply, "txn-1");
    ASSERT_TRUE(sent.has_value()) << sent.error().detail;
    EXPECT_TRUE(sent->encrypted);
    // One device without the key does not fail the send; it is reported, and the message goes out.
    ASSERT_EQ(sent->unreached.size(), 1u);
    EXPECT_EQ(sent->unreached[0].device_id, "PHONE");
    // Joined and invited members were asked for (invited ones read shared history).
    ASSERT_EQ(queried.size(), 1u);
    EXPECT_EQ(queried[0],
              (std::vector<std::string>{alice.user_id(), bob.user_id(), carol.user_id()}));

    const auto events = timeline();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "m.room.encrypted");
    EXPECT_FALSE(events[0]["content"].dump().contains("risposta"));
    // The relation is copied outside the ciphertext, where the server can read it to relate
    // events; the body stays inside.
    EXPECT_EQ(events[0]["content"]["m.relates_to"], reply["m.relates_to"]);
    for (auto* reader : {&bob_device, &carol_device, &alice_device}) {
        auto read = reader->decryptor->decrypt(room_id, events[0]);
        ASSERT_TRUE(read.has_value()) << reader->own.device_id;
        EXPECT_EQ(read->event["content"]["body"], "risposta");
    }

    // The next message needs no new share, except for the device that still lacks the key.
    shared_to.clear();
    auto next = send(encrypted, "m.room.message", text("ancora"), "txn-2");
    ASSERT_TRUE(next.has_value());
    // The same session is used again, and BOB and CAROL already hold its key. A new session would
    // have listed BOB, PHONE and CAROL.
    EXPECT_EQ(shared_to, std::vector<std::string>{"PHONE"});
    EXPECT_EQ(next->unreached.size(), 1u);
}

TEST_F(RoomSendIt, AMemberWhoLeftCannotReadWhatIsSentAfter) {
    ASSERT_TRUE(send(encrypted, "m.room.message", text("prima"), "txn-1"));
    // Only the server's membership changes: devices still lists Bob's, so leaving him out has to
    // come from the member list.
    ASSERT_EQ(
        bob.post("/_matrix/client/v3/rooms/" + testing::segment(room_id) + "/leave", json::object())
            .status,
        200);
    // This send must start a new session, since Bob holds the key of the first and could read
    // whatever is encrypted with it.
    ASSERT_TRUE(send(encrypted, "m.room.message", text("dopo"), "txn-2"));
    const auto events = timeline();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(bob_device.decryptor->decrypt(room_id, events[0]).has_value());
    auto after = bob_device.decryptor->decrypt(room_id, events[1]);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().reason, MegolmDecryptFailure::missing_session);
    EXPECT_TRUE(carol_device.decryptor->decrypt(room_id, events[1]).has_value());
}

TEST_F(RoomSendIt, ARoomOnceEncryptedNeverGetsCleartextWhateverItsStateSaysLater) {
    // This send leaves a record in Alice's store that the room is encrypted; the cases below
    // depend on it.
    ASSERT_TRUE(send(encrypted, "m.room.message", text("uno"), "txn-1"));
    struct Case {
        std::string_view name;
        RoomEncryptionView view;
        bool with_encryptor;
        std::optional<ErrorKind> failure;
    };
    // An unknown state is refused in a room that never was encrypted, but here the first two cases
    // succeed as ciphertext, because the earlier encryption is remembered. The last two cannot
    // encrypt and must fail rather than fall back to cleartext.
    const Case cases[] = {
        {"encryption event removed", plain, true, std::nullopt},
        {"state not known", {EncryptionState::unknown, std::nullopt}, true, std::nullopt},
        {"no encryption machine", plain, false, ErrorKind::crypto_unavailable},
        {"an algorithm we do not have",
         {EncryptionState::encrypted, json{{"algorithm", "m.other"}}},
         true,
         ErrorKind::megolm},
    };
    // The pre-increment gives txn-11 to txn-14. An ID used before would get the earlier event back
    // and hide what the case does.
    int txn = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sent = send(c.view, "m.room.message", text("segreto"), "txn-" + std::to_string(++txn),
                         c.with_encryptor);
        EXPECT_EQ(sent.has_value(), !c.failure);
        if (!sent.has_value() && c.failure) {
            EXPECT_EQ(sent.error().kind, *c.failure);
        }
    }
    // Checked over the whole room: a case that failed as expected but still posted cleartext would
    // show here.
    for (const auto& event : timeline())
        EXPECT_EQ(event["type"], "m.room.encrypted");
}

TEST_F(RoomSendIt, ARedactionInAnEncryptedRoomStaysReadableToTheServer) {
    auto sent = send(encrypted, "m.room.message", text("oops"), "txn-1");
    ASSERT_TRUE(sent.has_value());
    // The server has to read redacts to know which event to strip, so a redaction goes out
    // unencrypted even here, and the report says so.
    auto redaction = send(encrypted, "m.room.redaction", {{"redacts", sent->event_id}}, "txn-2");
    ASSERT_TRUE(redaction.has_value()) << redaction.error().detail;
    EXPECT_FALSE(redaction->encrypted);
}

} // namespace
} // namespace pomeli::mx
