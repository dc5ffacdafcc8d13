// Key recovery against the fixture homeserver: recovery set up on one device of an account (secret
// storage, a backup version, every room key uploaded and new ones after), a second device that
// recovers with the recovery key or the passphrase and restores the keys per room and whole, and
// each failure named: a wrong or malformed key, a tampered key description, no secret storage, an
// unreachable server, a backup that is gone or replaced.
#include "matrix-client/src/crypto/cross_signing.hpp"
#include "matrix-client/src/crypto/key_backup.hpp"
#include "matrix-client/src/crypto/megolm_handles.hpp"
#include "matrix-client/src/crypto/megolm_machine.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/crypto/recovery.hpp"
#include "matrix-client/src/crypto/secret_encoding.hpp"
#include "matrix-client/src/crypto/secret_storage.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/tests/support/synced_client.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <olm/olm.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using nlohmann::json;
using testing::run_awaitable;

// These rooms exist only as names: no test here creates them on the server, since keys and events
// are handed to the devices directly.
const std::string room_a = "!a:localhost";
const std::string room_b = "!b:localhost";

SecretBuffer text(std::string_view value) {
    return SecretBuffer::copy_of(value);
}

// A room's sender: the outbound session whose key the devices get, and its events.
struct Sender {
    // The result of create() is dereferenced unchecked, so a sender can only be made where
    // creating a session succeeds.
    explicit Sender(std::string room) : room_id(std::move(room)) {
        session.emplace(*OutboundGroupSession::create(system_random));
    }
    // Exports the key at the session's current index. Call it before event(): a key taken after
    // the first event would start at index 1 and could not open that event.
    json room_key() {
        auto key = session->session_key();
        return {{"algorithm", "m.megolm.v1.aes-sha2"},
                {"room_id", room_id},
                {"session_id", session->session_id()},
                {"session_key", std::string(key.view())}};
    }
    // Each call encrypts once and so moves the session on by one index. The content carries no
    // sender_key, so a sender key in the decrypted result has to come from the stored session.
    json event(const std::string& body, const std::string& event_id) {
        const json plain = {{"type", "m.room.message"},
                            {"room_id", room_id},
                            {"content", {{"msgtype", "m.text"}, {"body", body}}}};
        return {{"type", "m.room.encrypted"},
                {"sender", "@sender:localhost"},
                {"event_id", event_id},
                {"origin_server_ts", 5},
                {"content",
                 {{"algorithm", "m.megolm.v1.aes-sha2"},
                  {"session_id", session->session_id()},
                  {"ciphertext", *session->encrypt(plain.dump())}}}};
    }
    std::string room_id;
    std::optional<OutboundGroupSession> session;
};

// Unlike a fixture with one fixed client, this one only registers the account; each test makes its
// devices when it needs them, before or after changing the server. The devices are locals of the
// tests, so they are gone before the io, pool and directories they use.
class KeyRecoveryTest : public ::testing::Test {
  protected:
    KeyRecoveryTest() { user_id = server.register_user("alice", "password"); }

    // Each name gets its own directory and therefore its own stores. Two devices under the same
    // name would share one.
    std::unique_ptr<testing::SyncedClient> device(const std::string& name) {
        std::filesystem::create_directory(dirs / name);
        std::filesystem::permissions(dirs / name, std::filesystem::perms::owner_all);
        return std::make_unique<testing::SyncedClient>(server, io, pool, dirs / name, user_id,
                                                       "password");
    }
    // The sender's keys are fixed strings that a test can look for after a restore. A failed
    // assertion returns only from this helper, not from the test calling it.
    void give(testing::SyncedClient& device, Sender& sender) {
        auto key = sender.room_key();
        ASSERT_TRUE(device.client->room_encryption()->decryptor().receive_room_key(
            key, "sender-curve25519", "sender-ed25519"));
    }
    std::expected<std::size_t, Error> upload(testing::SyncedClient& device) {
        return run_awaitable(io, upload_room_keys(*device.client));
    }
    // The text may be a recovery key or a passphrase; recover_with_key takes both through the same
    // argument.
    std::expected<void, Error> recover(testing::SyncedClient& device, std::string_view key) {
        const auto secret = text(key);
        return run_awaitable(io, recover_with_key(*device.client, secret));
    }
    // A state that cannot be read fails the test and then counts as off, so the optional value is
    // not touched on an error.
    bool enabled(testing::SyncedClient& device) {
        const auto on = backups_enabled(*device.client);
        EXPECT_TRUE(on);
        return on && *on;
    }
    // Returns an empty string on failure, so a caller that depends on the key has to check for
    // that. The error's detail is evaluated only when the expectation fails, so error() is not
    // called on a success.
    std::string set_up(testing::SyncedClient& device) {
        auto made = run_awaitable(io, set_up_recovery(*device.client));
        EXPECT_TRUE(made) << made.error().detail;
        return made ? std::string(made->view()) : std::string();
    }
    // Returns a copy, so the result stays as it was when the server's data changes later; a type
    // that is not set gives JSON null.
    json account_data(const std::string& type) {
        json out;
        server.with_state([&](testing::HomeserverState& state) {
            const auto& data = testing::user_data(state, user_id).account_data;
            if (const auto it = data.find(type); it != data.end())
                out = it->second.content;
        });
        return out;
    }
    void set_account_data(const std::string& type, json content) {
        server.with_state([&](testing::HomeserverState& state) {
            testing::put_account_data(state, user_id, "", type, std::move(content));
        });
    }

    testing::FixtureHomeserver server;
    std::string user_id;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir dirs;
};

// Follows four room keys from one device to another: three held before the backup exists and one
// that arrives after. The second device is never given a room key by the test, so whatever it can
// decrypt came from the backup.
TEST_F(KeyRecoveryTest, ARecoveryKeyMadeOnOneDeviceRestoresTheKeysOnAnother) {
    auto first = device("first");
    Sender a1(room_a), a2(room_a), b1(room_b);
    give(*first, a1);
    give(*first, a2);
    give(*first, b1);
    // Set up after the three keys have arrived, so the upload below has to find sessions older
    // than the backup.
    const auto recovery_key = set_up(*first);
    ASSERT_FALSE(recovery_key.empty());
    EXPECT_TRUE(decode_recovery_key(recovery_key)) << "shown as a recovery key";
    EXPECT_EQ(upload(*first), 3u) << "every key held before the backup existed";
    // The keys sent by the first call are remembered as uploaded, so the second finds nothing to
    // do.
    EXPECT_EQ(upload(*first), 0u);
    Sender b2(room_b);
    give(*first, b2);
    // What a sync round does after its answer sends a key that arrived to the backup.
    auto after_sync = [](SlidingSyncConnection& c) -> boost::asio::awaitable<bool> {
        // The connection is a parameter and the lambda captures nothing, so the coroutine does not
        // depend on the lambda object while it runs.
        co_await c.process_crypto();
        co_return true;
    };
    run_awaitable(io, after_sync(*first->connection));
    server.with_state([&](testing::HomeserverState& state) {
        const auto& backups = testing::key_backups(state, user_id);
        // The last version in the map is the newest. It holds a1, a2 and b1 from the upload, and
        // b2 from the sync step.
        EXPECT_EQ(backups.versions.rbegin()->second.count(), 4u) << "a key that arrives later";
    });
    // Zero because process_crypto() already sent b2; had it only noted the key, this call would
    // return 1.
    EXPECT_EQ(upload(*first), 0u);

    const auto on_server = account_data("m.megolm_backup.v1").dump();
    // The account data on the server must not carry the recovery key in readable form.
    EXPECT_EQ(on_server.find(std::string(recovery_key)), std::string::npos);

    auto second = device("second");
    ASSERT_TRUE(recover(*second, recovery_key));
    EXPECT_TRUE(enabled(*second));
    const auto cross_signing = cross_signing_status(*second->client);
    ASSERT_TRUE(cross_signing);
    EXPECT_TRUE(cross_signing->has_all()) << "the identity's keys came with the secrets";
    const auto room = run_awaitable(io, download_room_keys(*second->client, room_a));
    ASSERT_TRUE(room) << room.error().detail;
    // The backup holds four keys, but only a1 and a2 belong to room A.
    EXPECT_EQ(room->stored, 2u);
    const auto whole = run_awaitable(io, download_room_keys(*second->client));
    ASSERT_TRUE(whole) << whole.error().detail;
    // All four keys come down now: b1 and b2 are new, while a1 and a2 are met again and counted as
    // kept_ours instead of stored.
    EXPECT_EQ(whole->stored, 2u);
    EXPECT_EQ(whole->kept_ours, 2u) << "room A's keys were restored already";
    // Restored keys count as backed up. Otherwise each device that recovers would send the whole
    // backup again.
    EXPECT_EQ(upload(*second), 0u) << "keys from the backup are not uploaded back";

    auto& decryptor = second->client->room_encryption()->decryptor();
    // This is the first event of b2's session, at index 0, and its key was exported before it, so
    // the restored key can open it.
    const auto read = decryptor.decrypt(room_b, b2.event("hello", "$e1"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->event["content"]["body"], "hello");
    // Both values were given to the first device only, so they travelled inside the backup along
    // with the session key.
    EXPECT_EQ(read->sender_key, "sender-curve25519");
    EXPECT_EQ(read->claimed_ed25519, "sender-ed25519");
}

// Each case changes the account or the server, expects one kind of error, and is undone before the
// next. One second device serves all cases, so a failed attempt that left something behind would
// show in a later one.
TEST_F(KeyRecoveryTest, RecoveryFailuresAreNamed) {
    auto first = device("first");
    Sender a1(room_a);
    give(*first, a1);
    const auto recovery_key = set_up(*first);
    const auto default_key = account_data("m.secret_storage.default_key");
    // The description of a storage key is account data whose type ends in the key's id, and the
    // default key entry names that id.
    const auto key_type = "m.secret_storage.key." + default_key["key"].get<std::string>();
    const auto description = account_data(key_type);
    // Signed in before the cases run, while the server still answers.
    auto second = device("second");

    // A well-formed recovery key for another storage key, so it decodes and fails only against the
    // description. "not a key" fails earlier, at decoding, yet both are reported as the same kind.
    const auto other_key = std::string(encode_recovery_key(SecretBuffer(32).bytes()).view());
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string key;
        ErrorKind want;
    };
    const Case cases[] = {
        {"another recovery key", [] {}, other_key, ErrorKind::recovery_key},
        {"not a recovery key", [] {}, "not a key", ErrorKind::recovery_key},
        {"a key description whose MAC was changed",
         [&] {
             auto tampered = description;
             // The recovery key is the right one here, but it no longer matches the description.
             // That looks the same as a wrong key, so the kind is recovery_key.
             tampered["mac"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
             set_account_data(key_type, tampered);
         },
         recovery_key, ErrorKind::recovery_key},
        {"no default key",
         [&] { set_account_data("m.secret_storage.default_key", json::object()); }, recovery_key,
         ErrorKind::no_secret_storage},
        {"a default key without description",
         [&] {
             // The default key names an id for which no description exists, which is reported like
             // having no secret storage at all.
             set_account_data("m.secret_storage.default_key", {{"key", "gone"}});
         },
         recovery_key, ErrorKind::no_secret_storage},
        {"a damaged backup secret",
         [&] {
             auto secret = account_data("m.megolm_backup.v1");
             // Only the encrypted secret is changed. The recovery key still matches its
             // description, so the failure comes one step later and has its own kind,
             // secret_storage.
             secret["encrypted"][default_key["key"].get<std::string>()]["mac"] = "AAAA";
             set_account_data("m.megolm_backup.v1", secret);
         },
         recovery_key, ErrorKind::secret_storage},
        {"an unreachable server",
         [&] {
             // No number of times is set, so the fault lasts until clear_faults() in the loop. The
             // error has to be transport: an unreachable server must not look like an account
             // without secret storage.
             server.add_fault({.fault = testing::fault::DropConnection{}, .times = std::nullopt});
         },
         recovery_key, ErrorKind::transport},
    };
    // Copied before the first case runs, like the default key and the description above, so that
    // the loop can put the originals back.
    const auto backup_secret = account_data("m.megolm_backup.v1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto recovered = recover(*second, c.key);
        ASSERT_FALSE(recovered);
        EXPECT_EQ(recovered.error().kind, c.want) << recovered.error().detail;
        EXPECT_FALSE(enabled(*second));
        // Everything is put back after each case, whichever part it changed, so the cases do not
        // depend on their order.
        server.clear_faults();
        set_account_data("m.secret_storage.default_key", default_key);
        set_account_data(key_type, description);
        set_account_data("m.megolm_backup.v1", backup_secret);
    }
    // The same device succeeds with the same key once the account is restored, so the failures
    // above came from the changes alone.
    EXPECT_TRUE(recover(*second, recovery_key)) << "the account is as it was";
}

TEST_F(KeyRecoveryTest, APassphraseOpensTheStorageItWasMadeFor) {
    // Secret storage as another client makes it from a passphrase.
    const SecretStoragePassphrase params{"some salt", 1000, 256};
    const auto storage_key = *storage_key_from_passphrase(params, "a long passphrase");
    // The description lets a client check a storage key. The salt and iteration count are added so
    // that a client that knows only the passphrase can derive the same key.
    auto description = *describe_storage_key(storage_key);
    description["passphrase"] = {
        {"algorithm", "m.pbkdf2"}, {"salt", params.salt}, {"iterations", params.iterations}};
    set_account_data("m.secret_storage.key.P", description);
    set_account_data("m.secret_storage.default_key", {{"key", "P"}});
    // Generated here because no client of ours sets up this account; the test plays the part of
    // the other client.
    auto backup_key = *BackupDecryptionKey::generate();
    const auto secret = backup_key.to_base64();
    // The encrypted secret is filed under the id of the key that opens it, so this "P" has to
    // match both the description and the default key.
    set_account_data(
        "m.megolm_backup.v1",
        {{"encrypted", {{"P", *encrypt_secret(storage_key, backup_secret_name, secret.bytes())}}}});
    server.with_state([&](testing::HomeserverState& state) {
        // The version has to carry the public half of the stored secret. With another public key
        // the recovery would succeed but the backup would stay off, as the next test shows.
        testing::create_key_backup(state, user_id, std::string(backup_algorithm),
                                   {{"public_key", backup_key.public_key()}});
    });

    auto device_one = device("one");
    const auto wrong = recover(*device_one, "another passphrase");
    ASSERT_FALSE(wrong);
    // A wrong passphrase still derives a key, which then fails against the description, so it is
    // reported like a wrong recovery key.
    EXPECT_EQ(wrong.error().kind, ErrorKind::recovery_key);
    // Tried on the same device, so the failed attempt must not stand in the way of the right
    // passphrase.
    ASSERT_TRUE(recover(*device_one, "a long passphrase"));
    EXPECT_TRUE(enabled(*device_one));
}

// Keeps two results apart: recovering the secrets works in each case, but the backup is turned on
// only if the server's version fits the recovered key.
TEST_F(KeyRecoveryTest, ABackupThatIsGoneOrNotOursIsNotEnabled) {
    auto first = device("first");
    const auto recovery_key = set_up(*first);
    struct Case {
        const char* name;
        std::function<void(testing::HomeserverState&)> change;
    };
    // The changes add up, as nothing is undone between cases: the first clears the versions, and
    // the other two each create a newer one, which is then the latest.
    const Case cases[] = {
        {"deleted",
         [&](testing::HomeserverState& state) {
             testing::key_backups(state, user_id).versions.clear();
         }},
        {"replaced by one with another key",
         [&](testing::HomeserverState& state) {
             // The algorithm is the usual one, so only the public key shows that the recovered
             // backup key does not belong to this version.
             testing::create_key_backup(
                 state, user_id, std::string(backup_algorithm),
                 {{"public_key", BackupDecryptionKey::generate()->public_key()}});
         }},
        {"of another algorithm",
         [&](testing::HomeserverState& state) {
             testing::create_key_backup(state, user_id, "m.megolm_backup.v2",
                                        {{"public_key", "x"}});
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.with_state(c.change);
        // A new device for each case, "other0" to "other2", so no earlier attempt can influence
        // whether the backup is on.
        auto other = device("other" + std::to_string(n++));
        ASSERT_TRUE(recover(*other, recovery_key)) << "the secrets themselves are recovered";
        EXPECT_FALSE(enabled(*other));
        const auto restored = run_awaitable(io, download_room_keys(*other->client));
        ASSERT_FALSE(restored);
        // With no backup turned on there is nothing to download from, which is an error and not an
        // empty restore.
        EXPECT_EQ(restored.error().kind, ErrorKind::key_backup);
    }
}

TEST_F(KeyRecoveryTest, ABackupsAuthDataIsSignedByTheDeviceThatMadeIt) {
    auto first = device("first");
    set_up(*first);
    auto latest = run_awaitable(io, latest_backup_version(*first->client));
    // Two layers are checked: that the request succeeded, and that the account has a backup
    // version at all.
    ASSERT_TRUE(latest && *latest);
    const auto olm = first->client->crypto();
    // Built from the device's own keys, as the list of the account's devices against which
    // signatures are checked.
    const std::vector<DeviceKeys> devices = {
        {user_id, olm->device_id(), olm->curve25519_key(), olm->ed25519_key(), {}, {}, true}};
    // The untouched data has to pass first; otherwise the refusals below would prove nothing about
    // the changes.
    EXPECT_TRUE(backup_signed_by_device((*latest)->auth_data, user_id, devices));

    struct Case {
        const char* name;
        std::function<void(json&)> change;
    };
    const Case cases[] = {
        {"another public key", [](json& a) { a["public_key"] = "c29tZW9uZSBlbHNl"; }},
        {"no signatures", [](json& a) { a.erase("signatures"); }},
        {"a signature of another user's device",
         [&](json& a) {
             // The signature itself is kept and only filed under another user. The right side is
             // built before the assignment, so it still reads the old signatures.
             a["signatures"] = {{"@mallory:localhost", a["signatures"][user_id]}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes its own copy, so the changes do not add up.
        auto auth_data = (*latest)->auth_data;
        c.change(auth_data);
        EXPECT_FALSE(backup_signed_by_device(auth_data, user_id, devices));
    }
}

TEST_F(KeyRecoveryTest, ABackupReplacedElsewhereTakesNoMoreKeys) {
    auto first = device("first");
    set_up(*first);
    // The replacement happens on the server alone. The first device is not told, and still takes
    // its own version to be the current one.
    server.with_state([&](testing::HomeserverState& state) {
        testing::create_key_backup(state, user_id, std::string(backup_algorithm),
                                   {{"public_key", "someone else's"}});
    });
    Sender a1(room_a);
    // Gives the upload something to send, which is how the device finds out that its version was
    // replaced.
    give(*first, a1);
    const auto refused = upload(*first);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::key_backup);
    // The refusal also turns the backup off on this device, so later keys are not sent to a
    // version that no longer takes them.
    EXPECT_FALSE(enabled(*first));
    // Zero instead of the same error again, although a1's key was never uploaded: with the backup
    // off, the call ends without trying.
    EXPECT_EQ(upload(*first), 0u) << "nothing more is tried";
}

} // namespace
} // namespace pomeli::mx
