// Room keys a store held before it listed them for the key backup (a store from before the
// listing existed, or one whose listing was lost) against the fixture homeserver: enabling or
// resuming a backup uploads them too, and only once.
#include "matrix-client/src/crypto/key_backup.hpp"
#include "matrix-client/src/crypto/megolm_handles.hpp"
#include "matrix-client/src/crypto/megolm_machine.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/store_set.hpp"
#include "matrix-client/tests/support/synced_client.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_backup.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace pomeli::mx {
namespace {

using nlohmann::json;
using testing::run_awaitable;

class KeyBackupListingIt : public ::testing::Test {
  protected:
    KeyBackupListingIt() {
        user_id = server.register_user("alice", "password");
        device = std::make_unique<testing::SyncedClient>(server, io, pool, dirs.path(), user_id,
                                                         "password");
    }
    ~KeyBackupListingIt() override {
        device.reset();
        pool.join();
    }

    // A room key the device received, as from another member of the room.
    void receive_key(const std::string& room_id) {
        auto session = OutboundGroupSession::create(system_random);
        ASSERT_TRUE(session);
        const auto key = session->session_key();
        const json content = {{"algorithm", "m.megolm.v1.aes-sha2"},
                              {"room_id", room_id},
                              {"session_id", session->session_id()},
                              {"session_key", std::string(key.view())}};
        ASSERT_TRUE(device->client->room_encryption()->decryptor().receive_room_key(
            content, "sender-curve25519", "sender-ed25519"));
    }

    // The store as it was before inbound sessions were listed for the backup: the sessions
    // themselves are there, their listing is not.
    void forget_listing() {
        sqlite3* raw = nullptr;
        const auto file = dirs.path() / std::string(crypto_store_file);
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
        ASSERT_EQ(sqlite3_exec(db.get(), "DELETE FROM inbound_session", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }

    void make_backup() {
        auto making = [](Client* client) -> boost::asio::awaitable<std::expected<void, Error>> {
            auto made = co_await create_backup_version(*client);
            if (!made)
                co_return std::unexpected(std::move(made.error()));
            co_return std::expected<void, Error>{};
        };
        const auto made = run_awaitable(io, making(device->client.get()));
        ASSERT_TRUE(made) << made.error().detail;
    }

    std::size_t upload() {
        const auto uploaded = run_awaitable(io, upload_room_keys(*device->client));
        EXPECT_TRUE(uploaded) << uploaded.error().detail;
        return uploaded.value_or(0);
    }

    std::size_t keys_on_server() {
        std::size_t count = 0;
        server.with_state([&](testing::HomeserverState& state) {
            const auto& backups = testing::key_backups(state, user_id);
            if (!backups.versions.empty())
                count = backups.versions.rbegin()->second.count();
        });
        return count;
    }

    CryptoStore& store() { return *device->client->stores().crypto; }

    testing::FixtureHomeserver server;
    std::string user_id;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir dirs;
    std::unique_ptr<testing::SyncedClient> device;
};

TEST_F(KeyBackupListingIt, KeysNeverListedAreUploadedOnceWhenABackupIsEnabledOrResumed) {
    struct Case {
        const char* name;
        // Brings the device to a backup that is on and whose store lacks the keys' listing.
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"a new backup made after the keys came",
         [this] {
             forget_listing();
             make_backup();
         }},
        {"a backup that was on before the listing existed",
         [this] {
             make_backup();
             // What an earlier build left: the backup on, the keys unlisted, no search done yet.
             auto enabled = load_enabled_backup(store());
             ASSERT_TRUE(enabled && *enabled);
             ASSERT_TRUE(forget_enabled_backup(store()));
             ASSERT_TRUE(save_enabled_backup(store(), **enabled));
             forget_listing();
         }},
    };
    // Each case makes a new backup version, which must receive every key the store holds.
    std::size_t held = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        receive_key("!a:localhost");
        receive_key("!a:localhost");
        receive_key("!b:localhost");
        held += 3;
        c.arrange();
        if (HasFatalFailure())
            return;

        EXPECT_EQ(upload(), held);
        EXPECT_EQ(keys_on_server(), held);
        EXPECT_EQ(upload(), 0u) << "listed once, not again on every resume";

        receive_key("!b:localhost");
        held += 1;
        EXPECT_EQ(upload(), 1u) << "a key that arrives later still goes up";
        EXPECT_EQ(keys_on_server(), held);
        ASSERT_TRUE(forget_enabled_backup(store()));
    }
}

} // namespace
} // namespace pomeli::mx
