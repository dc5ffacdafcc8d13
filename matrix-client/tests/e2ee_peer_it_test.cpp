// The independent peer against the fixture homeserver: its device keys, listed by the fixture,
// carry signatures that our canonical JSON and libolm verify, and two peers exchange
// encrypted messages through the fixture's key and to-device endpoints.
#include "testing/e2ee_peer.hpp"

#include "matrix-client/src/core/canonical_json.hpp"
#include "matrix-client/tests/support/fixture_client.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <olm/olm.h>

#include <string>
#include <vector>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Each test starts its own FixtureHomeserver, signs one or more E2eePeer objects in to it and
// drives them with JSON commands through call, checking the JSON answers. The tests hand almost
// nothing from peer to peer but ids, so keys and messages travel through the server. Order
// matters: a peer signs in before its other commands, and an invited account joins before it is
// asked for messages. signed_by does the signature check for the first test, and with_state lets
// two later tests look at the events as the server stored them.
const std::string v3 = "/_matrix/client/v3";

// Whether `signer`'s Ed25519 key signed `object` as `key_id`, checked as any client must:
// the canonical JSON of the object without `signatures` and `unsigned`.
bool signed_by(const json& object, const std::string& signer, const std::string& key_id,
               const std::string& ed25519) {
    const auto signature = object["signatures"][signer][key_id];
    if (!signature.is_string())
        return false;
    // The members are erased from a copy, since the caller goes on using the original: the first
    // test builds its tampered object from the same keys after this check.
    json covered = object;
    covered.erase("signatures");
    covered.erase("unsigned");
    const auto message = mx::canonical_json(covered);
    if (!message)
        return false;
    // libolm builds the utility inside memory the caller supplies, so this vector must outlive
    // every use of the pointer. olm_clear_utility only wipes that memory; the vector frees it.
    std::vector<std::uint8_t> memory(olm_utility_size());
    auto* utility = olm_utility(memory.data());
    std::string key = ed25519;
    std::string copy = signature.get<std::string>(); // libolm decodes it in place
    // olm_error() is the value libolm returns for any failure, so a malformed key or signature
    // gives false just as a mismatch does.
    const bool ok = olm_ed25519_verify(utility, key.data(), key.size(), message->data(),
                                       message->size(), copy.data(), copy.size()) != olm_error();
    olm_clear_utility(utility);
    return ok;
}

TEST(E2eePeerIt, ThePeersKeysAreListedWithSignaturesWeVerify) {
    FixtureHomeserver server;
    E2eePeer peer;
    const auto bob = peer.sign_in(server, "bob");
    const std::string user_id = bob["user_id"];
    const std::string device_id = bob["device_id"];
    UserClient alice{server, "alice"};

    // An empty device list asks for every device of the user.
    const auto query =
        alice.post(v3 + "/keys/query", {{"device_keys", {{user_id, json::array()}}}});
    ASSERT_EQ(query.status, 200) << query.body;
    const auto keys = query.json_body()["device_keys"][user_id][device_id];
    ASSERT_TRUE(keys.is_object()) << query.body;
    EXPECT_EQ(keys["keys"]["ed25519:" + device_id], bob["ed25519"]);
    EXPECT_EQ(keys["keys"]["curve25519:" + device_id], bob["curve25519"]);
    EXPECT_TRUE(signed_by(keys, user_id, "ed25519:" + device_id, bob["ed25519"]));
    auto tampered = keys;
    // Four extra characters change the signed text while the signature stays the same, so
    // verification has to fail. Without this case a signed_by that always returned true would
    // pass.
    tampered["keys"]["curve25519:" + device_id] = "AAAA" + bob["curve25519"].get<std::string>();
    EXPECT_FALSE(signed_by(tampered, user_id, "ed25519:" + device_id, bob["ed25519"]));

    // Its one-time keys are signed by the same device.
    const auto claim = alice.post(
        v3 + "/keys/claim", {{"one_time_keys", {{user_id, {{device_id, "signed_curve25519"}}}}}});
    // The claim names only an algorithm, so the id of the key handed out is not known beforehand.
    // The size is asserted first because begin() of an empty object must not be dereferenced.
    const auto claimed = claim.json_body()["one_time_keys"][user_id][device_id];
    ASSERT_EQ(claimed.size(), 1u) << claim.body;
    EXPECT_TRUE(
        signed_by(claimed.begin().value(), user_id, "ed25519:" + device_id, bob["ed25519"]));
}

TEST(E2eePeerIt, TwoPeersExchangeEncryptedMessagesThroughTheFixture) {
    FixtureHomeserver server;
    E2eePeer bob;
    E2eePeer carol;
    const auto bob_id = bob.sign_in(server, "bob")["user_id"].get<std::string>();
    const auto carol_id = carol.sign_in(server, "carol")["user_id"].get<std::string>();

    const std::string room =
        bob.call({{"op", "create_room"}, {"invite", {carol_id}}, {"encrypted", true}})["room_id"];
    carol.call({{"op", "join"}, {"room", room}});
    bob.call({{"op", "send"}, {"room", room}, {"body", "ciao Carol"}});
    const auto at_carol = carol.call({{"op", "messages"}, {"room", room}, {"count", 1}});
    ASSERT_EQ(at_carol["messages"].size(), 1u) << at_carol;
    EXPECT_EQ(at_carol["messages"][0]["type"], "m.room.encrypted");
    EXPECT_EQ(at_carol["messages"][0]["body"], "ciao Carol") << at_carol;
    EXPECT_EQ(at_carol["messages"][0]["sender"], bob_id);

    carol.call({{"op", "send"}, {"room", room}, {"body", "ciao Bob"}});
    // Bob's own message is listed too, hence a count of 2, with Carol's later answer at index 1.
    const auto at_bob = bob.call({{"op", "messages"}, {"room", room}, {"count", 2}});
    ASSERT_EQ(at_bob["messages"].size(), 2u) << at_bob;
    EXPECT_EQ(at_bob["messages"][1]["body"], "ciao Bob") << at_bob;

    // The server holds only ciphertext.
    server.with_state([&](HomeserverState& state) {
        // Both bodies contain "ciao", so one search covers both messages, and dumping the whole
        // event finds the word in whatever member it might stand.
        for (const auto& stored : state.data.rooms.at(room).events)
            EXPECT_EQ(stored.event.dump().find("ciao"), std::string::npos) << stored.event;
    });
}

TEST(E2eePeerIt, OlmToDeviceMessagesPassBetweenPeers) {
    FixtureHomeserver server;
    E2eePeer bob;
    E2eePeer carol;
    const auto bob_id = bob.sign_in(server, "bob")["user_id"].get<std::string>();
    const auto carol_device = carol.sign_in(server, "carol");
    bob.call({{"op", "send_to_device"},
              {"user", carol_device["user_id"]},
              {"device", carol_device["device_id"]},
              {"type", "m.test"},
              {"content", {{"n", 1}}}});
    const auto got = carol.call({{"op", "to_device"}, {"count", 1}});
    ASSERT_EQ(got["events"].size(), 1u) << got;
    const auto& event = got["events"][0];
    // The type and content below would look the same had the message gone in clear; this flag is
    // what shows it was encrypted.
    EXPECT_TRUE(event["decrypted"].get<bool>()) << event;
    EXPECT_EQ(event["type"], "m.test");
    EXPECT_EQ(event["sender"], bob_id);
    EXPECT_EQ(event["content"]["n"], 1);
}

TEST(E2eePeerIt, ALateRoomKeyMakesAMessageReadableAndALoggedOutDeviceGetsNoNewKey) {
    FixtureHomeserver server;
    E2eePeer bob;
    E2eePeer carol;
    E2eePeer carol_laptop;
    bob.sign_in(server, "bob");
    const auto carol_id = carol.sign_in(server, "carol")["user_id"].get<std::string>();
    // A second sign-in to the same account gives Carol another device. The account joins the room
    // once, through carol, yet Bob's room key has to reach both devices.
    carol_laptop.sign_in(server, "carol");
    const std::string room =
        bob.call({{"op", "create_room"}, {"invite", {carol_id}}, {"encrypted", true}})["room_id"];
    carol.call({{"op", "join"}, {"room", room}});

    // With hold_keys the event goes to the room but its key stays with Bob until release_keys, so
    // Carol lists the message without a body.
    bob.call({{"op", "send"}, {"room", room}, {"body", "in ritardo"}, {"hold_keys", true}});
    const auto locked = carol.call({{"op", "messages"}, {"room", room}, {"timeout_ms", 0}});
    ASSERT_EQ(locked["messages"].size(), 1u) << locked;
    EXPECT_FALSE(locked["messages"][0].contains("body")) << locked;
    // The count is 1 although two devices read the message afterwards, so it does not count
    // receiving devices.
    EXPECT_EQ(bob.call({{"op", "release_keys"}})["sent"], 1);
    const auto readable = carol.call({{"op", "messages"}, {"room", room}, {"count", 1}});
    EXPECT_EQ(readable["messages"][0]["body"], "in ritardo") << readable;
    const auto at_laptop = carol_laptop.call({{"op", "messages"}, {"room", room}, {"count", 1}});
    EXPECT_EQ(at_laptop["messages"][0]["body"], "in ritardo") << at_laptop;

    // The laptop leaves: the next message must be in a session it never got.
    carol_laptop.call({{"op", "sign_out"}});
    bob.call({{"op", "send"}, {"room", room}, {"body", "dopo"}});
    const auto after = carol.call({{"op", "messages"}, {"room", room}, {"count", 2}});
    ASSERT_EQ(after["messages"].size(), 2u) << after;
    EXPECT_EQ(after["messages"][1]["body"], "dopo");
    // The laptop already holds the first session's key. Had Bob gone on using that session, the
    // signed-out device could still read "dopo".
    EXPECT_NE(after["messages"][1]["session_id"], after["messages"][0]["session_id"]);
    json event;
    // "dopo" was the last event sent to the room, so it is at the back. It is copied out because
    // it is used after the callback has returned.
    server.with_state(
        [&](HomeserverState& state) { event = state.data.rooms.at(room).events.back().event; });
    // The laptop is signed out, so the event is handed to it directly. That tests only the keys it
    // holds, not whether it can still fetch from the server.
    const auto unread =
        carol_laptop.call({{"op", "decrypt_event"}, {"room", room}, {"event", event}});
    EXPECT_FALSE(unread.contains("body")) << unread;
}

} // namespace
} // namespace pomeli::testing
