// The fixture homeserver's key backup endpoints over real HTTPS: versions created, read, updated
// and deleted; keys stored by the server's rule for a session it already holds, read and deleted
// whole, per room and per session, with the count and etag answers; and the refusals.
#include "testing/homeserver/fixture_homeserver.hpp"

#include "matrix-client/tests/support/fixture_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Exercises the backup endpoints as two logged-in users, asserting on reply status and JSON body.
// GoogleTest builds a new fixture for each test, so a test starts on its own server with no backup
// and must call create before it can store keys. The version string from create goes into
// keys_path to address the keys, and key_data builds the value stored there. Several tests then
// read the version again, because its count and etag show whether a write took effect.
const std::string v3 = "/_matrix/client/v3";
const std::string algorithm = "m.megolm_backup.v1.curve25519-aes-sha2";
const std::string room = "!room:localhost";

// The first three fields are the ones the replacement test ranks; tag only labels the payload, so
// a reader can tell two keys apart. For example, key_data(2, false, 3) is an unverified key that
// starts at message 2 and was forwarded three times.
json key_data(int first_index, bool verified = false, int forwarded = 0,
              const std::string& tag = "a") {
    return {{"first_message_index", first_index},
            {"forwarded_count", forwarded},
            {"is_verified", verified},
            {"session_data", {{"ciphertext", tag}}}};
}

class FixtureKeyBackupTest : public ::testing::Test {
  protected:
    // A refused creation is recorded with EXPECT because ASSERT macros need a function returning
    // void. The caller then carries on, with an empty string if the reply object has no version.
    std::string create(const json& auth = {{"public_key", "pk"}}) {
        const auto reply =
            alice.post(v3 + "/room_keys/version", {{"algorithm", algorithm}, {"auth_data", auth}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json_body().value("version", "");
    }
    // Leaving out arguments widens the address: version alone means the whole backup, with a room
    // that room, with both one session. A session without a room would land in the room's place in
    // the path, so pass the room whenever a session is given.
    std::string keys_path(const std::string& version, const std::string& room_id = {},
                          const std::string& session_id = {}) {
        std::string path = v3 + "/room_keys/keys";
        if (!room_id.empty())
            path += "/" + segment(room_id);
        if (!session_id.empty())
            path += "/" + segment(session_id);
        return path + "?version=" + version;
    }

    // Must stay above the clients: members are constructed in declaration order and both clients
    // take the server in their initializers. Destruction runs in reverse, so the clients go first.
    FixtureHomeserver server;
    UserClient alice{server, "alice"};
    UserClient bob{server, "bob"};
};

TEST_F(FixtureKeyBackupTest, VersionsAreCreatedReadUpdatedAndDeletedPerUser) {
    EXPECT_EQ(alice.get(v3 + "/room_keys/version").status, 404);
    const auto first = create();
    const auto second = create({{"public_key", "pk2"}});
    EXPECT_NE(first, second);

    // With no version in the path the newest one answers, here the second.
    const auto latest = alice.get(v3 + "/room_keys/version");
    ASSERT_EQ(latest.status, 200) << latest.body;
    EXPECT_EQ(latest.json_body()["version"], second);
    EXPECT_EQ(latest.json_body()["auth_data"]["public_key"], "pk2");
    EXPECT_EQ(latest.json_body()["count"], 0);
    EXPECT_TRUE(latest.json_body()["etag"].is_string());
    EXPECT_EQ(alice.get(v3 + "/room_keys/version/" + first).json_body()["auth_data"]["public_key"],
              "pk");
    EXPECT_EQ(bob.get(v3 + "/room_keys/version").status, 404) << "backups are per user";

    // The version in the body is optional, but when present it has to match the one in the path;
    // the refusal test sends 77 to show the mismatch.
    const auto updated = alice.put(v3 + "/room_keys/version/" + second,
                                   {{"algorithm", algorithm},
                                    {"auth_data", {{"public_key", "pk2"}, {"signatures", {}}}},
                                    {"version", second}});
    EXPECT_EQ(updated.status, 200) << updated.body;

    EXPECT_EQ(alice.del(v3 + "/room_keys/version/" + second).status, 200);
    // The server still knows a deleted version, so repeating the deletion succeeds, whereas
    // deleting a version it never issued gives 404.
    EXPECT_EQ(alice.del(v3 + "/room_keys/version/" + second).status, 200) << "deleted again";
    // With the newest version gone, the one before it becomes the latest again.
    EXPECT_EQ(alice.get(v3 + "/room_keys/version").json_body()["version"], first);
    EXPECT_EQ(alice.get(v3 + "/room_keys/version/" + second).status, 404);
}

TEST_F(FixtureKeyBackupTest, BadVersionRequestsAreRefused) {
    const auto version = create();
    struct Case {
        const char* name;
        std::string method;
        std::string path;
        json body;
        long status;
        const char* errcode;
    };
    // Only one version exists in this test, so 77 and abc name nothing the server has issued. The
    // PUT rows that use the real version fail on their content alone.
    const Case cases[] = {
        {"no algorithm",
         "POST",
         "/room_keys/version",
         {{"auth_data", json::object()}},
         400,
         "M_MISSING_PARAM"},
        {"auth data not an object",
         "POST",
         "/room_keys/version",
         {{"algorithm", algorithm}, {"auth_data", "x"}},
         400,
         "M_BAD_JSON"},
        {"update with another algorithm",
         "PUT",
         "/room_keys/version/" + version,
         {{"algorithm", "other"}, {"auth_data", json::object()}},
         400,
         "M_INVALID_PARAM"},
        {"update naming another version",
         "PUT",
         "/room_keys/version/" + version,
         {{"algorithm", algorithm}, {"auth_data", json::object()}, {"version", "77"}},
         400,
         "M_INVALID_PARAM"},
        {"update of an unknown version",
         "PUT",
         "/room_keys/version/77",
         {{"algorithm", algorithm}, {"auth_data", json::object()}},
         404,
         "M_NOT_FOUND"},
        {"unknown version read", "GET", "/room_keys/version/abc", nullptr, 404, "M_NOT_FOUND"},
        {"unknown version deleted", "DELETE", "/room_keys/version/77", nullptr, 404, "M_NOT_FOUND"},
        {"keys without version", "GET", "/room_keys/keys", nullptr, 400, "M_MISSING_PARAM"},
        {"keys of an unknown version", "GET", "/room_keys/keys?version=77", nullptr, 404,
         "M_NOT_FOUND"},
        {"key data without its fields",
         "PUT",
         "/room_keys/keys/" + segment(room) + "/s1?version=" + version,
         {{"first_message_index", 0}},
         400,
         "M_BAD_JSON"},
        {"rooms not an object",
         "PUT",
         "/room_keys/keys?version=" + version,
         {{"rooms", 1}},
         400,
         "M_BAD_JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Call call;
        call.method = c.method;
        call.path = v3 + c.path;
        // Rows built with nullptr hold a JSON null, which means the request goes out without a
        // body.
        if (!c.body.is_null())
            call.body = c.body.dump();
        const auto reply = alice.call(call);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.json_body().value("errcode", ""), c.errcode);
    }
    // Catches a refusal that answers with an error but has already stored part of the request.
    EXPECT_EQ(alice.get(v3 + "/room_keys/version").json_body()["count"], 0) << "nothing stored";
}

TEST_F(FixtureKeyBackupTest, KeysGoOnlyIntoTheLatestVersion) {
    EXPECT_EQ(alice.put(keys_path("1", room, "s1"), key_data(0)).status, 404) << "no backup yet";
    const auto old_version = create();
    const auto version = create();
    // The old version still exists, so the answer is 403 rather than 404, and current_version
    // tells the client where to write instead.
    const auto stale = alice.put(keys_path(old_version, room, "s1"), key_data(0));
    EXPECT_EQ(stale.status, 403);
    EXPECT_EQ(stale.json_body()["errcode"], "M_WRONG_ROOM_KEYS_VERSION");
    EXPECT_EQ(stale.json_body()["current_version"], version);
    EXPECT_EQ(alice.put(keys_path(version, room, "s1"), key_data(0)).status, 200);
}

TEST_F(FixtureKeyBackupTest, AHeldSessionIsReplacedOnlyByABetterKey) {
    struct Case {
        const char* name;
        json held;
        json offered;
        bool replaced;
    };
    // Verification outranks the first index, which outranks the forward count; a full tie keeps
    // the held key. In the first row the offered key starts at 9, later than the held 5, yet wins
    // because it is verified.
    const Case cases[] = {
        {"verified beats unverified", key_data(5, false), key_data(9, true), true},
        {"unverified never beats verified", key_data(9, true), key_data(0, false), false},
        {"lower first index wins", key_data(5), key_data(2), true},
        {"higher first index loses", key_data(2), key_data(5), false},
        {"then fewer forwards win", key_data(2, false, 3), key_data(2, false, 1), true},
        {"an equal key changes nothing", key_data(2), key_data(2), false},
    };
    const auto version = create();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A session of its own per row, s0, s1 and so on, keeps a key left by an earlier row from
        // deciding whether the held key is stored.
        const auto session = "s" + std::to_string(n++);
        json held = c.held;
        // The payloads are overwritten so that the two keys differ even in the row where all
        // ranking fields are equal.
        held["session_data"] = {{"ciphertext", "held"}};
        json offered = c.offered;
        offered["session_data"] = {{"ciphertext", "offered"}};
        ASSERT_EQ(alice.put(keys_path(version, room, session), held).status, 200);
        // Read between the two writes, so a difference later can come only from the offered key.
        const auto etag = alice.get(v3 + "/room_keys/version").json_body()["etag"];
        const auto put = alice.put(keys_path(version, room, session), offered);
        ASSERT_EQ(put.status, 200) << put.body;
        // A losing key is still answered with 200; the unchanged etag is what reveals that it was
        // ignored.
        EXPECT_EQ(put.json_body()["etag"] != etag, c.replaced);
        const auto kept = alice.get(keys_path(version, room, session)).json_body();
        EXPECT_EQ(kept["session_data"]["ciphertext"], c.replaced ? "offered" : "held");
    }
}

TEST_F(FixtureKeyBackupTest, KeysAreReadAndDeletedWholePerRoomAndPerSession) {
    const auto version = create();
    const std::string other = "!other:localhost";
    const auto stored = alice.put(
        keys_path(version), {{"rooms",
                              {{room, {{"sessions", {{"s1", key_data(0)}, {"s2", key_data(1)}}}}},
                               {other, {{"sessions", {{"s3", key_data(0)}}}}}}}});
    ASSERT_EQ(stored.status, 200) << stored.body;
    // The count covers the whole version, not the request: two sessions plus one give 3, and the
    // next call adds a single session and reports 4.
    EXPECT_EQ(stored.json_body()["count"], 3);
    EXPECT_EQ(alice.put(keys_path(version, other), {{"sessions", {{"s4", key_data(0)}}}})
                  .json_body()["count"],
              4);

    const auto all = alice.get(keys_path(version)).json_body();
    EXPECT_EQ(all["rooms"][room]["sessions"].size(), 2u);
    // Writing to a room adds to it: s3 from the first upload is still there beside s4.
    EXPECT_EQ(all["rooms"][other]["sessions"].size(), 2u);
    EXPECT_EQ(alice.get(keys_path(version, room)).json_body()["sessions"].size(), 2u);
    // A room without keys answers with an empty object, while a missing session below is a 404.
    // The extra parentheses keep the preprocessor from splitting the braces at their comma.
    EXPECT_EQ(alice.get(keys_path(version, "!empty:localhost")).json_body(),
              (json{{"sessions", json::object()}}));
    EXPECT_EQ(alice.get(keys_path(version, room, "s2")).json_body()["first_message_index"], 1);
    EXPECT_EQ(alice.get(keys_path(version, room, "s9")).status, 404);

    // Four keys are held here. Removing s1 leaves 3, and removing the other room with s3 and s4
    // leaves 1, which is s2.
    EXPECT_EQ(alice.del(keys_path(version, room, "s1")).json_body()["count"], 3);
    EXPECT_EQ(alice.del(keys_path(version, other)).json_body()["count"], 1);
    const auto info = alice.get(v3 + "/room_keys/version").json_body();
    EXPECT_EQ(info["count"], 1);
    const auto cleared = alice.del(keys_path(version)).json_body();
    EXPECT_EQ(cleared["count"], 0);
    EXPECT_NE(cleared["etag"], info["etag"]);
    // Deleting all keys empties the backup but keeps its version, so this read succeeds.
    EXPECT_EQ(alice.get(keys_path(version)).json_body(), (json{{"rooms", json::object()}}));
}

TEST_F(FixtureKeyBackupTest, DeletingAVersionDropsItsKeys) {
    const auto version = create();
    ASSERT_EQ(alice.put(keys_path(version, room, "s1"), key_data(0)).status, 200);
    ASSERT_EQ(alice.del(v3 + "/room_keys/version/" + version).status, 200);
    EXPECT_EQ(alice.get(keys_path(version)).status, 404);
    const auto next = create();
    // The new version starts empty, so keys of the deleted one are not carried over.
    EXPECT_EQ(alice.get(v3 + "/room_keys/version").json_body()["count"], 0);
    EXPECT_NE(next, version) << "a deleted version number is never given out again";
}

TEST_F(FixtureKeyBackupTest, GlobalAccountDataIsKeptPerType) {
    const auto path = v3 + "/user/" + segment(alice.user_id()) + "/account_data/";
    EXPECT_EQ(alice.get(path + "m.secret_storage.default_key").status, 404);
    ASSERT_EQ(alice.put(path + "m.secret_storage.default_key", {{"key", "K"}}).status, 200);
    EXPECT_EQ(alice.get(path + "m.secret_storage.default_key").json_body(), (json{{"key", "K"}}));
    // The path names alice, so bob is refused outright instead of being told whether the data
    // exists.
    EXPECT_EQ(bob.get(path + "m.secret_storage.default_key").status, 403);
}

} // namespace
} // namespace pomeli::testing
