// The fixture homeserver's end-to-end encryption endpoints over real HTTPS: device keys
// uploaded, queried and claimed (one-time keys once each, then the fallback key), to-device
// messages, and the e2ee and to-device sync extensions they feed.
#include "testing/homeserver/fixture_homeserver.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Drives the key and to-device endpoints as several logged-in devices and checks both the direct
// answers and what sync later reports. A test usually changes something through upload, claim or a
// plain request, then calls sync with the pos of an earlier answer to see what changed since.
// Those positions form a chain, so the order of the calls matters: a sync taken too late would
// already include the change under test. Server and users are rebuilt for each test.
const std::string v3 = "/_matrix/client/v3";
const std::string otk = "signed_curve25519";

// The IDs come from the logged-in client itself, so the result is acceptable when that same client
// uploads it. The refusal test takes this valid object and spoils one field at a time.
json device_keys_of(const UserClient& user, const std::string& ed25519 = "ed-key") {
    const auto& device = user.user().device_id;
    return {{"user_id", user.user_id()},
            {"device_id", device},
            {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
            {"keys", {{"curve25519:" + device, "curve-key"}, {"ed25519:" + device, ed25519}}},
            {"signatures", {{user.user_id(), {{"ed25519:" + device, "signature"}}}}}};
}

// The signatures are constant, so two results are equal exactly when their key texts are. The
// tests use that to send the same key again, or another key under a known ID.
json one_time_key(const std::string& key) {
    return {{"key", key}, {"signatures", {{"@x:localhost", {{"ed25519:X", "sig"}}}}}};
}

// The empty lists ask for no rooms, which leaves the e2ee extension as the part of the answer the
// tests look at.
json e2ee_only() {
    return {{"lists", json::object()}, {"extensions", {{"e2ee", {{"enabled", true}}}}}};
}

class FixtureKeysTest : public ::testing::Test {
  protected:
    // Without pos this is a first sync that reports the current state; with the pos of an earlier
    // answer it reports what came after. A failed status is recorded but does not stop the test.
    json sync(UserClient& user, const json& body, const std::optional<std::string>& pos = {}) {
        const auto reply = user.sync(body, pos);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json_body();
    }

    // Returns the body for refusals as well, so a caller that passes another want_status can go on
    // to check the errcode.
    json upload(UserClient& user, const json& body, long want_status = 200) {
        const auto reply = user.post(v3 + "/keys/upload", body);
        EXPECT_EQ(reply.status, want_status) << reply.body;
        return reply.json_body();
    }

    // Asks for one key of the owner's device and strips the user and device levels from the
    // answer. What remains maps the key ID to the key, so callers can compare both at once.
    json claim(UserClient& user, const UserClient& owner) {
        const auto reply =
            user.post(v3 + "/keys/claim",
                      {{"one_time_keys", {{owner.user_id(), {{owner.user().device_id, otk}}}}}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json_body()["one_time_keys"][owner.user_id()][owner.user().device_id];
    }

    FixtureHomeserver server;
    UserClient alice{server, "alice"};
    UserClient bob{server, "bob"};
};

TEST_F(FixtureKeysTest, UploadedDeviceKeysAreQueriedByOthers) {
    const auto answer = upload(
        alice, {{"device_keys", device_keys_of(alice)},
                {"one_time_keys",
                 {{otk + ":AAAA", one_time_key("k1")}, {otk + ":AAAB", one_time_key("k2")}}}});
    // Counts are grouped by the algorithm in front of the colon, so AAAA and AAAB add up to 2
    // under one name.
    EXPECT_EQ(answer["one_time_key_counts"], (json{{otk, 2}}));
    UserClient alice_laptop{server, "alice"}; // a second device without keys is not listed

    // An empty device array asks for all devices of that user.
    const auto all =
        bob.post(v3 + "/keys/query",
                 {{"device_keys",
                   {{alice.user_id(), json::array()}, {"@nobody:localhost", json::array()}}}});
    ASSERT_EQ(all.status, 200) << all.body;
    const auto found = all.json_body()["device_keys"];
    EXPECT_FALSE(found.contains("@nobody:localhost"));
    ASSERT_EQ(found[alice.user_id()].size(), 1u) << found;
    // Copied so that the unsigned part, which the server adds, can be removed before comparing
    // with the upload.
    auto returned = found[alice.user_id()][alice.user().device_id];
    EXPECT_TRUE(returned["unsigned"].is_object());
    returned.erase("unsigned");
    EXPECT_EQ(returned, device_keys_of(alice)) << "returned as uploaded";

    const auto other =
        bob.post(v3 + "/keys/query", {{"device_keys", {{alice.user_id(), {"NOTTHISONE"}}}}});
    // A known user with no matching device gets an empty object, unlike the unknown user above,
    // who is left out altogether.
    EXPECT_EQ(other.json_body()["device_keys"][alice.user_id()], json::object());
}

TEST_F(FixtureKeysTest, RefusedUploadsChangeNothing) {
    // This held key is what the last row below collides with.
    upload(alice, {{"one_time_keys", {{otk + ":AAAA", one_time_key("k1")}}}});
    auto other_user = device_keys_of(alice);
    other_user["user_id"] = bob.user_id();
    auto other_device = device_keys_of(alice);
    other_device["device_id"] = "ELSEWHERE";
    auto unsigned_keys = device_keys_of(alice);
    unsigned_keys.erase("signatures");
    struct Case {
        const char* name;
        json body;
        long status;
        const char* errcode;
    };
    // The last row pairs a new, valid key with a conflicting one. Both must be refused together:
    // if AAAC were kept, the count checked after the loop would be 2 instead of 1.
    const Case cases[] = {
        {"another user's keys", {{"device_keys", other_user}}, 400, "M_INVALID_PARAM"},
        {"another device's keys", {{"device_keys", other_device}}, 400, "M_INVALID_PARAM"},
        {"keys without signatures", {{"device_keys", unsigned_keys}}, 400, "M_BAD_JSON"},
        {"one-time keys not an object", {{"one_time_keys", json::array()}}, 400, "M_BAD_JSON"},
        {"key ID without algorithm", {{"one_time_keys", {{"AAAB", "k"}}}}, 400, "M_BAD_JSON"},
        {"known key ID with another key",
         {{"one_time_keys",
           {{otk + ":AAAC", one_time_key("k3")}, {otk + ":AAAA", one_time_key("other")}}}},
         400,
         "M_INVALID_PARAM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = upload(alice, c.body, c.status);
        EXPECT_EQ(answer["errcode"], c.errcode);
    }
    // Unchanged: one key, no identity keys, and the same key again is no new key.
    EXPECT_EQ(upload(alice, {{"one_time_keys", {{otk + ":AAAA", one_time_key("k1")}}}}),
              (json{{"one_time_key_counts", {{otk, 1}}}}));
    const auto query =
        bob.post(v3 + "/keys/query", {{"device_keys", {{alice.user_id(), json::array()}}}});
    // The empty object shows that none of the refused device keys was stored.
    EXPECT_EQ(query.json_body()["device_keys"][alice.user_id()], json::object());
    EXPECT_EQ(bob.post(v3 + "/keys/upload", json::array()).json_body()["errcode"], "M_BAD_JSON");
    EXPECT_EQ(bob.post(v3 + "/keys/claim", json::object()).json_body()["errcode"],
              "M_MISSING_PARAM");
}

TEST_F(FixtureKeysTest, ClaimsTakeOneTimeKeysOnceInUploadOrderThenTheFallbackKey) {
    // Uploaded in two calls, with BBBB before AAAA, so that upload order and alphabetical order
    // disagree and the claims below show which one the server follows.
    upload(alice, {{"one_time_keys", {{otk + ":BBBB", one_time_key("first")}}}});
    upload(alice,
           {{"one_time_keys", {{otk + ":AAAA", one_time_key("second")}}},
            {"fallback_keys", {{otk + ":FFFF", {{"key", "fallback"}, {"fallback", true}}}}}});
    auto first = sync(alice, e2ee_only());
    // Double braces build an object, here the algorithm mapped to 2, while json{otk} in the next
    // check builds an array with one string.
    EXPECT_EQ(first["extensions"]["e2ee"]["device_one_time_keys_count"], (json{{otk, 2}}));
    EXPECT_EQ(first["extensions"]["e2ee"]["device_unused_fallback_key_types"], json{otk});

    EXPECT_EQ(claim(bob, alice), (json{{otk + ":BBBB", one_time_key("first")}}));
    EXPECT_EQ(claim(bob, alice), (json{{otk + ":AAAA", one_time_key("second")}}));
    // Continues from the first position, so the answer is there because the two claims changed the
    // counts.
    auto drained = sync(alice, e2ee_only(), first["pos"].get<std::string>());
    EXPECT_EQ(drained["extensions"]["e2ee"]["device_one_time_keys_count"], (json{{otk, 0}}))
        << "an exhausted algorithm is reported as 0, not left out";
    // One-time keys are used up first; the fallback key has not been touched and still counts as
    // unused.
    EXPECT_EQ(drained["extensions"]["e2ee"]["device_unused_fallback_key_types"], json{otk});

    // The fallback key is handed out again and again, and reported used.
    const json fallback = {{otk + ":FFFF", {{"key", "fallback"}, {"fallback", true}}}};
    EXPECT_EQ(claim(bob, alice), fallback);
    EXPECT_EQ(claim(bob, alice), fallback);
    auto used = sync(alice, e2ee_only(), drained["pos"].get<std::string>());
    // An empty array says that the fallback key was used, which differs from a missing extension,
    // which says that nothing changed.
    EXPECT_EQ(used["extensions"]["e2ee"]["device_unused_fallback_key_types"], json::array());
    auto quiet = sync(alice, e2ee_only(), used["pos"].get<std::string>());
    // Nothing happened after the previous position, so the extension is left out instead of
    // repeating its values.
    EXPECT_FALSE(quiet["extensions"].contains("e2ee")) << quiet;

    // A new fallback key replaces the used one.
    upload(alice, {{"fallback_keys", {{otk + ":GGGG", {{"key", "new"}, {"fallback", true}}}}}});
    auto replaced = sync(alice, e2ee_only(), quiet["pos"].get<std::string>());
    EXPECT_EQ(replaced["extensions"]["e2ee"]["device_unused_fallback_key_types"], json{otk});
    EXPECT_TRUE(claim(bob, alice).contains(otk + ":GGGG"));

    // Nothing to claim from a device without keys or a user the server does not know.
    const auto none =
        bob.post(v3 + "/keys/claim",
                 {{"one_time_keys",
                   {{bob.user_id(), {{"NODEVICE", otk}}}, {"@nobody:localhost", {{"X", otk}}}}}});
    // Neither the unknown device nor the unknown user leaves an entry, not even an empty one.
    EXPECT_EQ(none.json_body()["one_time_keys"], json::object());
}

TEST_F(FixtureKeysTest, ToDeviceMessagesReachTheirDevicesOncePerTransaction) {
    // Logged in before the message is sent, so the wildcard has two devices of alice to reach.
    UserClient alice_laptop{server, "alice"};
    // The values of n trace each recipient: 1 for all of alice's devices, 2 for bob's own device,
    // 3 for a device that does not exist and 4 for an unknown user. The last two are dropped
    // without failing the request.
    const json body = {
        {"messages",
         {{alice.user_id(), {{"*", {{"n", 1}}}}},
          {bob.user_id(), {{bob.user().device_id, {{"n", 2}}}, {"NOSUCHDEVICE", {{"n", 3}}}}},
          {"@nobody:localhost", {{"X", {{"n", 4}}}}}}}};
    ASSERT_EQ(bob.put(v3 + "/sendToDevice/m.test/t1", body).status, 200);
    // The sender, event type and transaction ID are the same, so the server accepts the call but
    // delivers nothing more; the loop below finds one event per device, not two.
    ASSERT_EQ(bob.put(v3 + "/sendToDevice/m.test/t1", body).status, 200) << "a retry";

    const json to_device = {{"lists", json::object()},
                            {"extensions", {{"to_device", {{"enabled", true}}}}}};
    for (auto* user : {&alice, &alice_laptop, &bob}) {
        SCOPED_TRACE(user->user().device_id);
        const auto answer = sync(*user, to_device);
        const auto& events = answer["extensions"]["to_device"]["events"];
        ASSERT_EQ(events.size(), 1u) << answer;
        EXPECT_EQ(events[0]["type"], "m.test");
        EXPECT_EQ(events[0]["sender"], bob.user_id()) << "the server names the sender";
        EXPECT_EQ(events[0]["content"]["n"], user == &bob ? 2 : 1);
    }

    ASSERT_EQ(bob.put(v3 + "/sendToDevice/m.test/t2", body).status, 200) << "a new transaction";
    // This request carries no position and no token to acknowledge the earlier event, so that one
    // is returned again beside the new one, giving 2.
    EXPECT_EQ(sync(bob, to_device)["extensions"]["to_device"]["events"].size(), 2u);

    struct Case {
        const char* name;
        json body;
        const char* errcode;
    };
    const Case cases[] = {
        {"no messages", json::object(), "M_MISSING_PARAM"},
        {"devices not an object", {{"messages", {{bob.user_id(), json::array()}}}}, "M_BAD_JSON"},
        {"content not an object", {{"messages", {{bob.user_id(), {{"D", 1}}}}}}, "M_BAD_JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's name doubles as its transaction ID. Sharing one ID would let the retry rule
        // answer for a row without looking at its content.
        const auto reply = bob.put(v3 + "/sendToDevice/m.test/" + segment(c.name), c.body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.json_body()["errcode"], c.errcode);
    }
}

TEST_F(FixtureKeysTest, DeviceListChangesReachUsersSharingARoom) {
    UserClient carol{server, "carol"};
    // The public preset lets bob join later without an invitation.
    const auto room_id = alice.create_room({{"preset", "public_chat"}});
    // Both starting positions are taken before bob joins, so his arrival falls inside what the
    // later syncs cover.
    auto first = sync(alice, e2ee_only());
    auto carol_first = sync(carol, e2ee_only());

    ASSERT_EQ(bob.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    auto joined = sync(alice, e2ee_only(), first["pos"].get<std::string>());
    // Bob has uploaded no device keys yet; sharing a room is enough to list him.
    EXPECT_EQ(joined["extensions"]["e2ee"]["device_lists"]["changed"], json{bob.user_id()})
        << "a new member's devices are news";

    upload(bob, {{"device_keys", device_keys_of(bob)}});
    auto uploaded = sync(alice, e2ee_only(), joined["pos"].get<std::string>());
    EXPECT_EQ(uploaded["extensions"]["e2ee"]["device_lists"]["changed"], json{bob.user_id()});
    upload(bob, {{"device_keys", device_keys_of(bob)}});
    auto same = sync(alice, e2ee_only(), uploaded["pos"].get<std::string>());
    EXPECT_FALSE(same["extensions"].contains("e2ee")) << "the same keys again are no change";
    // Starts from carol's first position and so spans the join and both uploads, none of which
    // concern her.
    auto carol_quiet = sync(carol, e2ee_only(), carol_first["pos"].get<std::string>());
    EXPECT_FALSE(carol_quiet["extensions"].contains("e2ee")) << "carol shares no room with bob";

    ASSERT_EQ(bob.post(v3 + "/rooms/" + segment(room_id) + "/leave", json::object()).status, 200);
    auto gone = sync(alice, e2ee_only(), same["pos"].get<std::string>());
    // With no shared room left, bob moves to left and must not show up in changed as well.
    EXPECT_EQ(gone["extensions"]["e2ee"]["device_lists"]["left"], json{bob.user_id()});
    EXPECT_EQ(gone["extensions"]["e2ee"]["device_lists"]["changed"], json::array());

    // The same change between two positions, for a client that asks outside sync.
    const auto changes = alice.get(v3 + "/keys/changes?from=" + same["pos"].get<std::string>() +
                                   "&to=" + gone["pos"].get<std::string>());
    ASSERT_EQ(changes.status, 200) << changes.body;
    EXPECT_EQ(changes.json_body()["left"], json{bob.user_id()});
    EXPECT_EQ(changes.json_body()["changed"], json::array());
    EXPECT_EQ(alice.get(v3 + "/keys/changes?from=x&to=y").json_body()["errcode"],
              "M_INVALID_PARAM");
}

TEST_F(FixtureKeysTest, ALoggedOutDeviceLeavesTheKeyListAndIsAnnounced) {
    UserClient bob_phone{server, "bob"};
    const auto room_id = alice.create_room({{"preset", "public_chat"}});
    ASSERT_EQ(bob.post(v3 + "/join/" + segment(room_id), json::object()).status, 200);
    // Only the phone uploads keys, and it does so before the starting positions are taken. The
    // logout is then the one change left for the later syncs to report.
    upload(bob_phone, {{"device_keys", device_keys_of(bob_phone)}});
    auto before = sync(alice, e2ee_only());
    auto own_before = sync(bob, e2ee_only());

    ASSERT_EQ(bob_phone.post(v3 + "/logout", json::object()).status, 200);
    auto after = sync(alice, e2ee_only(), before["pos"].get<std::string>());
    EXPECT_EQ(after["extensions"]["e2ee"]["device_lists"]["changed"], json{bob.user_id()});
    auto own_after = sync(bob, e2ee_only(), own_before["pos"].get<std::string>());
    EXPECT_EQ(own_after["extensions"]["e2ee"]["device_lists"]["changed"], json{bob.user_id()})
        << "the owner's other devices hear of it too";
    const auto query =
        alice.post(v3 + "/keys/query", {{"device_keys", {{bob.user_id(), json::array()}}}});
    // Bob's remaining device never uploaded keys, so removing the phone leaves his entry empty.
    EXPECT_EQ(query.json_body()["device_keys"][bob.user_id()], json::object());
}

} // namespace
} // namespace pomeli::testing
