// Our room encryption against an independent implementation (the peer under testing/e2ee-peer)
// through the fixture homeserver: messages both ways with rotation and none left unreadable, a
// room key that comes late, a device added that gets the current session, and a device removed
// that gets none of the next one.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/crypto/megolm_machine.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/send/encrypted_send.hpp"
#include "matrix-client/src/store/store_set.hpp"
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

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::E2eePeer;
using testing::HomeserverState;

// Alice is our client, and the other members are E2eePeer processes or accounts driven through
// JSON commands. Nothing syncs in the background: a test calls sync() where alice should learn
// something, so the order of syncs and sends is part of what each test states.
class E2eeInteropIt : public ::testing::Test {
  protected:
    E2eeInteropIt() {
        auto built = HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        EXPECT_TRUE(built);
        http = *built;
        alice_id = server.register_user("alice", "alice password");
    }
    // The Megolm machine and the connection were opened on the client and its stores, so they go
    // before the client is shut down. The pool is joined last because the stores do their blocking
    // work on it. `client` is null when a test never got through start_alice().
    ~E2eeInteropIt() override {
        megolm.reset();
        connection.reset();
        if (client)
            client->shut_down();
        pool.join();
    }

    // The steps depend on each other: the Megolm machine takes the client's crypto(), which
    // belongs to the device the login creates, and the connection needs a signed-in client. The
    // method returns void because the ASSERT macros require it, and a failing one leaves only this
    // method, not the calling test.
    void start_alice() {
        ClientBuilder b;
        b.homeserver(*parse_url(server.base_url() + "/"))
            .http_client(http)
            .request_timeout(10s)
            .sqlite_stores(dir.path(), SecretBuffer::copy_of(std::string_view("store secret")))
            .blocking_executor(pool.get_executor());
        auto built = testing::run_awaitable(io, b.build());
        ASSERT_TRUE(built) << built.error().detail;
        client = *built;
        auto login = testing::run_awaitable(
            io, client->login_password(*UserId::parse(alice_id),
                                       SecretBuffer::copy_of(std::string_view("alice password")),
                                       "interop"));
        ASSERT_TRUE(login) << login.error().detail;
        auto opened_megolm = MegolmMachine::open(*client->stores().crypto, client->crypto());
        ASSERT_TRUE(opened_megolm) << opened_megolm.error().detail;
        megolm = std::move(*opened_megolm);
        auto opened = SlidingSyncConnection::open(client, 0ms, 10s);
        ASSERT_TRUE(opened);
        connection = std::move(*opened);
        sync(); // our device keys and one-time keys go up
    }

    // One sync round for alice: to-device events and device list changes taken, then what the
    // crypto machine has to send.
    void sync() {
        auto round = testing::run_awaitable(io, connection->sync_once());
        ASSERT_TRUE(round) << round.error().detail;
        // The connection is passed as a parameter because a coroutine's frame keeps its parameters
        // but not the captures of the lambda it came from. The co_return gives run_awaitable a
        // value to hand back.
        auto outgoing = [](SlidingSyncConnection& c) -> boost::asio::awaitable<bool> {
            co_await c.process_crypto();
            co_return true;
        };
        testing::run_awaitable(io, outgoing(*connection));
    }

    // An encrypted room of alice's with `others` joined, rotating every `rotation` messages.
    std::string encrypted_room(const std::vector<std::string>& others, int rotation = 100) {
        std::string room_id;
        server.with_state([&](HomeserverState& state) {
            testing::RoomSpec spec{.creator = alice_id};
            spec.initial_state.push_back(
                {{"type", "m.room.encryption"},
                 {"state_key", ""},
                 {"content",
                  {{"algorithm", "m.megolm.v1.aes-sha2"}, {"rotation_period_msgs", rotation}}}});
            room_id = *testing::create_room(state, spec);
            for (const auto& user : others) {
                auto& room = state.data.rooms.at(room_id);
                testing::set_membership(state, room, user, user, "join");
            }
        });
        return room_id;
    }

    // Goes straight to send_room_event with the machine's own encryptor and transport. The
    // encryption settings are read from the server's state at each send, so the rotation period in
    // force is the one the room was made with.
    SendReport send(const std::string& room_id, const std::string& body) {
        const auto room = *RoomId::parse(room_id);
        const auto homeserver = client->homeserver();
        const auto& token = client->session()->access_token;
        json encryption;
        server.with_state([&](HomeserverState& state) {
            encryption =
                (*state.data.rooms.at(room_id).state_event("m.room.encryption", ""))["content"];
        });
        // The request holds pointers to `homeserver`, `token` and `room`, which must outlive the
        // send. They do, as run_awaitable returns only once the send has finished.
        RoomSendRequest request{.http = http.get(),
                                .homeserver = &homeserver,
                                .timeout = 10s,
                                .access_token = &token,
                                .room = &room,
                                .type = "m.room.message",
                                .content = {{"msgtype", "m.text"}, {"body", body}},
                                .txn_id = "interop" + std::to_string(++txn),
                                .now_ms = ++now_ms,
                                .alive = [] { return true; }};
        auto sent = testing::run_awaitable(
            io, send_room_event(std::move(request),
                                RoomEncryptionView{EncryptionState::encrypted, encryption},
                                megolm->store(), &megolm->encryptor(), &megolm->transport()));
        EXPECT_TRUE(sent) << sent.error().detail;
        return sent ? *sent : SendReport{};
    }

    // The room's messages as the server keeps them, oldest first.
    std::vector<json> messages_of(const std::string& room_id, const std::string& sender) {
        std::vector<json> out;
        server.with_state([&](HomeserverState& state) {
            // State events are told apart by the presence of "state_key", not by its value,
            // because an empty one is legal and m.room.encryption has exactly that. What is left
            // are the events as sent, still encrypted.
            for (const auto& stored : state.data.rooms.at(room_id).events)
                if (!stored.event.contains("state_key") && stored.event["sender"] == sender)
                    out.push_back(stored.event);
        });
        return out;
    }

    testing::FixtureHomeserver server;
    std::shared_ptr<HttpClient> http;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir dir;
    std::string alice_id;
    std::shared_ptr<Client> client;
    std::unique_ptr<MegolmMachine> megolm;
    std::unique_ptr<SlidingSyncConnection> connection;
    // Raised for each send so that no transaction ID repeats. A homeserver takes a repeated ID
    // from the same device for a retry and would not store a second event.
    int txn = 0;
    // A clock moved by hand, 1 ms per message. Two hundred messages take 200 ms of it, so sessions
    // rotate by message count here and not by age, however slow the run is.
    std::int64_t now_ms = 1'000'000;
};

// What the peer read of the room: bodies in order, and the sessions they came in.
struct PeerView {
    std::vector<std::string> bodies;
    std::vector<std::string> unreadable;
    std::set<std::string> sessions;
};

// Messages of other senders are dropped, as the peer's answer covers the whole room. One without a
// "body" counts as unreadable and keeps its error text. Its session ID is still recorded if the
// peer names one, so `sessions` can be larger than what was read.
PeerView peer_view(const json& answer, const std::string& sender) {
    PeerView view;
    for (const auto& message : answer["messages"]) {
        if (message["sender"] != sender)
            continue;
        if (message.contains("body"))
            view.bodies.push_back(message["body"]);
        else
            view.unreadable.push_back(message.value("error", std::string("?")));
        if (message.contains("session_id"))
            view.sessions.insert(message["session_id"].get<std::string>());
    }
    return view;
}

TEST_F(E2eeInteropIt, TwoHundredMessagesEachWayWithRotationAllReadable) {
    start_alice();
    E2eePeer bob;
    const auto bob_id = bob.sign_in(server, "bob")["user_id"].get<std::string>();
    const auto room_id = encrypted_room({bob_id}, 50);
    // Bob has to know the room and its encryption before he first sends into it.
    bob.call({{"op", "sync"}});

    // In rounds, so each side's rotations fall between the other's messages.
    std::vector<std::string> ours, theirs;
    // With a rotation of 50, each round fills one session per side: messages 0 to 49 use the
    // first, 50 to 99 the second, and so on. Four rounds make 200 messages and at least 4 sessions
    // each way.
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 50; ++i) {
            ours.push_back("da Alice " + std::to_string(round * 50 + i));
            const auto report = send(room_id, ours.back());
            ASSERT_TRUE(report.encrypted);
            ASSERT_TRUE(report.unreached.empty()) << "a device of bob's was not reached";
        }
        for (int i = 0; i < 50; ++i) {
            theirs.push_back("da Bob " + std::to_string(round * 50 + i));
            bob.call({{"op", "send"}, {"room", room_id}, {"body", theirs.back()}});
        }
        // Brings alice the room key of bob's session from this round, which travels as a to-device
        // event apart from the messages.
        sync();
    }

    // 400 is both sides' messages together, 200 each. peer_view then leaves only alice's.
    const auto at_bob = peer_view(
        bob.call({{"op", "messages"}, {"room", room_id}, {"count", 400}}, 120s), alice_id);
    EXPECT_TRUE(at_bob.unreadable.empty())
        << at_bob.unreadable.size() << " unreadable, first: " << at_bob.unreadable.front();
    // Comparing the whole lists catches a lost, doubled or reordered message, which a count would
    // not.
    EXPECT_EQ(at_bob.bodies, ours);
    EXPECT_GE(at_bob.sessions.size(), 4u) << "rotated every 50 messages";

    sync();
    std::vector<std::string> read;
    std::set<std::string> sessions;
    int unreadable = 0;
    // Decryption starts only after all rounds are over, so the keys of bob's earlier sessions must
    // still be held after he has rotated past them.
    for (const auto& event : messages_of(room_id, bob_id)) {
        const auto decrypted = megolm->decryptor().decrypt(room_id, event);
        if (!decrypted) {
            ++unreadable;
            continue;
        }
        read.push_back(decrypted->event["content"]["body"]);
        sessions.insert(decrypted->session_id);
        EXPECT_EQ(decrypted->sender_check, SenderCheck::device_matches);
    }
    EXPECT_EQ(unreadable, 0);
    EXPECT_EQ(read, theirs);
    EXPECT_GE(sessions.size(), 4u);
}

TEST_F(E2eeInteropIt, ALateRoomKeyMakesTheMessageReadable) {
    start_alice();
    E2eePeer bob;
    const auto bob_id = bob.sign_in(server, "bob")["user_id"].get<std::string>();
    const auto room_id = encrypted_room({bob_id});
    // With "hold_keys" the message goes up but its room key stays with the peer until
    // "release_keys", which gives the order a slow to-device delivery would.
    bob.call({{"op", "send"}, {"room", room_id}, {"body", "in ritardo"}, {"hold_keys", true}});
    sync();
    const auto event = messages_of(room_id, bob_id).at(0);
    const auto before = megolm->decryptor().decrypt(room_id, event);
    ASSERT_FALSE(before);
    // The reason matters: missing_session means the key may still come, unlike a message that is
    // damaged.
    EXPECT_EQ(before.error().reason, MegolmDecryptFailure::missing_session);

    bob.call({{"op", "release_keys"}});
    sync();
    // The very same event is tried again. Only the room key has arrived in between, so the earlier
    // failure must not have been remembered against the message.
    const auto after = megolm->decryptor().decrypt(room_id, event);
    ASSERT_TRUE(after) << to_string(after.error().reason);
    EXPECT_EQ(after->event["content"]["body"], "in ritardo");
}

TEST_F(E2eeInteropIt, ADeviceAddedGetsTheCurrentSessionAndADeviceRemovedGetsNoNewOne) {
    start_alice();
    E2eePeer phone;
    const auto bob_id = phone.sign_in(server, "bob")["user_id"].get<std::string>();
    const auto room_id = encrypted_room({bob_id});
    // Creates the session before the laptop exists, so that there is a current one to share later.
    send(room_id, "uno");

    E2eePeer laptop;
    laptop.sign_in(server, "bob");
    // Must come before "due": until alice has synced she does not know of the laptop and would
    // send the key to the phone only.
    sync(); // bob's device list changed
    send(room_id, "due");
    const auto at_laptop = laptop.call({{"op", "messages"}, {"room", room_id}, {"count", 1}});
    const auto& laptop_messages = at_laptop["messages"];
    // The laptop's answer lists both messages, including "uno" from before its sign-in, so index 1
    // is "due".
    ASSERT_EQ(laptop_messages.size(), 2u) << at_laptop;
    EXPECT_EQ(laptop_messages[1]["body"], "due") << at_laptop;
    EXPECT_EQ(laptop_messages[1]["session_id"], laptop_messages[0]["session_id"])
        << "the new device got the current session: no rotation was needed";

    laptop.call({{"op", "sign_out"}});
    // Needed before "tre" as well, since alice starts a new session only once she knows that the
    // device is gone.
    sync(); // bob's device list changed again
    send(room_id, "tre");
    const auto events = messages_of(room_id, alice_id);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_NE(events[2]["content"]["session_id"], events[1]["content"]["session_id"])
        << "a removed device makes a new session";
    // The event is handed to the laptop directly, since a signed-out device can no longer fetch
    // it. It still holds the key of the earlier session, so only the change of session keeps "tre"
    // from it.
    const auto at_removed =
        laptop.call({{"op", "decrypt_event"}, {"room", room_id}, {"event", events[2]}});
    EXPECT_FALSE(at_removed.contains("body")) << at_removed;
    // The phone reads across both sessions, so shutting out the laptop cost the remaining device
    // nothing.
    const auto at_phone = phone.call({{"op", "messages"}, {"room", room_id}, {"count", 3}});
    EXPECT_EQ(peer_view(at_phone, alice_id).bodies,
              (std::vector<std::string>{"uno", "due", "tre"}));
}

// Invited before they had any device, the member signs one in and only then joins. The server
// here says nothing of their new device, as some servers do not for a member whose invite turns
// into a join: the join itself must send us to ask for their devices again.
TEST_F(E2eeInteropIt, AMemberWhoseFirstDeviceCameBetweenInviteAndJoinReadsEveryMessage) {
    start_alice();
    struct Case {
        std::string localpart;
        bool is_direct;
    };
    // Both rounds use the same alice and the same server, so each needs its own member, one whose
    // devices she has not asked for yet.
    const Case cases[] = {{"bob", true}, {"carla", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.localpart);
        // Registering creates the account but no device. The first one comes with peer.sign_in
        // further down.
        const auto peer_id = server.register_user(c.localpart, "password of " + c.localpart);
        std::string room_id;
        server.with_state([&](HomeserverState& state) {
            testing::RoomSpec spec{.creator = alice_id};
            spec.is_direct = c.is_direct;
            spec.preset = c.is_direct ? "trusted_private_chat" : "private_chat";
            spec.invite = {peer_id};
            spec.initial_state.push_back({{"type", "m.room.encryption"},
                                          {"state_key", ""},
                                          {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}});
            room_id = *testing::create_room(state, spec);
        });
        sync();
        // Sent while the invitee has no device: their empty list is now known and current.
        send(room_id, "prima");

        E2eePeer peer;
        peer.sign_in(server, c.localpart);
        peer.call({{"op", "join"}, {"room", room_id}});
        server.with_state([&](HomeserverState& state) {
            // Takes the notice of the new device out of alice's pending changes. It has to happen
            // after the peer's sign-in, which causes the notice, and before alice's next sync,
            // which would deliver it.
            std::erase_if(
                testing::user_data(state, alice_id).device_list_changes,
                [&](const testing::DeviceListChange& change) { return change.user_id == peer_id; });
        });
        sync();
        std::vector<std::string> sent;
        for (int i = 0; i < 5; ++i) {
            sent.push_back("dopo " + std::to_string(i));
            const auto report = send(room_id, sent.back());
            // This alone would not prove delivery: a device alice does not know of cannot be
            // reported as unreached. The peer's own reading below settles it.
            EXPECT_TRUE(report.unreached.empty());
        }
        const auto view = peer_view(
            peer.call(
                {{"op", "messages"}, {"room", room_id}, {"count", static_cast<int>(sent.size())}}),
            alice_id);
        EXPECT_EQ(view.bodies, sent);
        // "prima" was encrypted when the member had no device to receive its key, so it stays
        // unreadable. Exactly one such message means that the 5 sent after the join all came
        // through.
        EXPECT_EQ(view.unreadable.size(), 1u) << "only the message from before the device";
    }
}

} // namespace
} // namespace pomeli::mx
