// Recovery with a recovery key against the fixture homeserver: the result codes of the recovery
// and its first sync, the room key downloads after it (eight at a time, each within its limit),
// the stages the recovery phase answers the sign-in view with, and a creation that makes nothing
// when it cannot tell which of the identity's keys this device holds.
#include "zidaru-zozado/src/session/key_recovery.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/cross_signing.hpp"
#include "matrix-client/src/crypto/key_backup.hpp"
#include "matrix-client/src/crypto/recovery.hpp"
#include "matrix-client/src/http/url.hpp"
#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/sync/sync_and_recovery.hpp"
#include "zidaru-zozado/tests/support/engine_runtime.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/router.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
namespace fault = testing::fault;

// Plays devices of one account against each other: one sets up secret storage, backup and
// identity, and a fresh one recovers with the key, either through start_sync_and_recovery or
// through run_key_recovery and its channels. Faults and direct edits of the server's state produce
// the failures, and the request log tells what was tried. Each device keeps its store in a
// directory of its own, which lets the damage test reach into crypto.sqlite3. Order matters: a
// device signs in before its fault is added, and faults are cleared before the next device. The
// path here picks sync requests out of the log.
constexpr std::string_view sync_path =
    "/_matrix/client/unstable/org.matrix.simplified_msc3575/sync";

class KeyRecoveryIt : public ::testing::Test {
  protected:
    // A name stands for one directory, open to its owner only, so a test that wants a fresh device
    // has to pick a name it has not used. The user defaults to anna, which is how two names become
    // two devices of one account.
    std::shared_ptr<mx::Client> device(const std::string& name, std::string_view user = "anna") {
        std::filesystem::create_directory(dirs / name);
        std::filesystem::permissions(dirs / name, std::filesystem::perms::owner_all);
        return test::signed_in_client(engine, server, dirs / name, user);
    }
    // Recovery set up by another device of the account; the recovery key's text.
    std::string set_up_recovery() {
        auto other = device("other");
        auto made = engine.run(mx::set_up_recovery(*other));
        // A function that returns a value cannot use ASSERT, so after a failure the test goes on
        // with an empty key.
        EXPECT_TRUE(made) << made.error().detail;
        other->shut_down();
        return made ? std::string(made->view()) : std::string();
    }
    SyncRecoveryCode recover(const std::shared_ptr<mx::Client>& client, std::string_view key,
                             std::chrono::milliseconds wait = first_sync_wait) {
        // The copy lives until run returns, which covers the whole time the task may read the key.
        const auto secret = mx::SecretBuffer::copy_of(key);
        return engine.run(start_sync_and_recovery(client, secret, wait));
    }
    std::size_t sync_requests() {
        const auto all = server.requests();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [](const auto& r) { return r.path == sync_path; }));
    }

    testing::FixtureHomeserver server;
    test::EngineRuntime engine;
    testing::TempDir dirs;
};

TEST_F(KeyRecoveryIt, RecoveryCodesFollowWhatWentWrong) {
    const auto key = set_up_recovery();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string key;
        SyncRecoveryCode want;
        bool first_sync;
    };
    // The last case empties the backup list of every user and nothing puts it back, unlike a
    // fault, so a case placed after it would find no backup either.
    const Case cases[] = {
        {"a recovery key that fits", [] {}, key, SyncRecoveryCode::recovered, true},
        {"a key that does not fit", [] {}, "not a recovery key", SyncRecoveryCode::key_not_accepted,
         false},
        {"the server gone",
         [&] { server.add_fault({.fault = fault::DropConnection{}, .times = std::nullopt}); }, key,
         SyncRecoveryCode::unreachable, false},
        {"no backup any more",
         [&] {
             server.with_state([](testing::HomeserverState& state) {
                 for (auto& [user, backups] : state.backups)
                     backups.versions.clear();
             });
         },
         key, SyncRecoveryCode::backup_not_enabled, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The device signs in while the server still answers; arrange comes after that, and the
        // log is then emptied so that signing in is not counted.
        auto client = device("case" + std::to_string(n++));
        c.arrange();
        server.clear_requests();
        EXPECT_EQ(recover(client, c.key), c.want);
        server.clear_faults();
        // A dropped request is logged too, so no entry means no sync was tried: of these cases,
        // only the one whose recovery succeeds gets that far.
        EXPECT_EQ(sync_requests() > 0, c.first_sync);
        client->shut_down();
    }
}

TEST_F(KeyRecoveryIt, AnAccountWithoutSecretStorageHasNothingToRecover) {
    auto client = device("one");
    // The same text gets key_not_accepted further down, where the account has secret storage. Here
    // the missing storage decides the answer, not the key.
    EXPECT_EQ(recover(client, "EsTc 1234 abcd"), SyncRecoveryCode::no_secret_storage);
}

TEST_F(KeyRecoveryIt, ARoomListThatNeverLoadsEndsTheFirstSyncAtItsLimit) {
    const auto key = set_up_recovery();
    auto client = device("one");
    server.add_fault(
        {.fault = fault::HangRequest{}, .path = std::string(sync_path), .times = std::nullopt});
    const auto started = std::chrono::steady_clock::now();
    // A hanging sync does not spoil the result: the limit only bounds the wait for the room list,
    // and the recovery still counts. The elapsed time has to reach 300 ms, which rules out that
    // the sync was skipped.
    EXPECT_EQ(recover(client, key, 300ms), SyncRecoveryCode::recovered);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    server.clear_faults();
}

TEST_F(KeyRecoveryIt, RoomDownloadsCountTheirFailures) {
    const auto key = set_up_recovery();
    auto client = device("one");
    ASSERT_EQ(recover(client, key), SyncRecoveryCode::recovered);
    std::vector<std::string> rooms;
    // Twenty is more than the eight that load at once, so they go as 8, 8 and 4, and the hanging
    // case lasts about three limits, 900 ms. No such rooms are created, yet the first case expects
    // no failures: a room without keys in the backup is not one.
    for (int i = 0; i < 20; ++i)
        rooms.push_back("!room" + std::to_string(i) + ":localhost");
    struct Case {
        const char* name;
        std::optional<testing::Fault> fault;
        std::size_t failed;
        // Generous where answers must come, so a busy machine cannot turn them into failures.
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"every room answers", std::nullopt, 0, 10s},
        {"the server fails every download", fault::ServerError{}, rooms.size(), 10s},
        {"every download outlasts its limit", fault::HangRequest{}, rooms.size(), 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault)
            server.add_fault({.fault = *c.fault, .times = std::nullopt});
        EXPECT_EQ(engine.run(wait_for_backups(client, rooms, c.limit)), c.failed);
        server.clear_faults();
    }
    EXPECT_EQ(engine.run(wait_for_backups(client, {}, 300ms)), 0u);
}

TEST_F(KeyRecoveryIt, CreatingRecoveryLeavesWhatTheAccountHasAlone) {
    using Code = CreateRecoveryCode;
    struct Case {
        const char* name;
        std::function<void(const std::string& user)> arrange;
        std::optional<Code> want; // nothing: a new recovery key
    };
    int devices = 0;
    const auto other_device = [&](const std::string& user) {
        return device("helper" + std::to_string(devices++), user);
    };
    const auto set_up_elsewhere = [&](const std::string& user) {
        auto other = other_device(user);
        // ASSERT leaves only the lambda: after a failure here the case still runs, on an account
        // that was not fully arranged.
        ASSERT_TRUE(engine.run(mx::set_up_recovery(*other)));
        other->shut_down();
    };
    const auto user_id = [&](const std::string& user) {
        std::string id;
        server.with_state([&](testing::HomeserverState& state) { id = state.user_id_for(user); });
        return id;
    };
    // Both partial cases start from a complete recovery and take one half away: the backup
    // versions in one, the default key in the other, whose account data is overwritten with an
    // empty object. With either half left, create_recovery refuses instead of replacing it.
    const Case cases[] = {
        {"an account without recovery", [](const std::string&) {}, std::nullopt},
        {"an account with recovery", set_up_elsewhere, Code::recovery_exists},
        {"secret storage without a backup",
         [&](const std::string& user) {
             set_up_elsewhere(user);
             const auto id = user_id(user);
             server.with_state([&](testing::HomeserverState& state) {
                 testing::key_backups(state, id).versions.clear();
             });
         },
         Code::partial_recovery},
        {"a backup without secret storage",
         [&](const std::string& user) {
             set_up_elsewhere(user);
             const auto id = user_id(user);
             server.with_state([&](testing::HomeserverState& state) {
                 testing::put_account_data(state, id, "", "m.secret_storage.default_key",
                                           nlohmann::json::object());
             });
         },
         Code::partial_recovery},
        {"an identity another device made",
         [&](const std::string& user) {
             auto other = other_device(user);
             // Only an identity is made, with no secret storage from which its private keys could
             // be fetched, so the device under test has neither the keys nor a way to them.
             ASSERT_TRUE(engine.run(mx::bootstrap_cross_signing(*other)));
             other->shut_down();
         },
         Code::foreign_identity},
        {"a server that asks for authentication",
         [&](const std::string&) {
             server.with_state([](testing::HomeserverState& state) {
                 state.auth_rules.first_cross_signing_upload_needs_auth = true;
             });
         },
         Code::needs_confirmation},
        {"an unreachable server",
         [&](const std::string&) {
             server.add_fault({.fault = fault::DropConnection{}, .times = std::nullopt});
         },
         Code::request_failed},
        // Last: the route stays.
        {"a server without key backups",
         [&](const std::string&) {
             server.add_route(
                 "POST", "/_matrix/client/v3/room_keys/version", [](testing::RequestContext&) {
                     return testing::matrix_error(404, "M_UNRECOGNIZED", "Unrecognized request");
                 });
         },
         Code::no_key_backup},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case has an account of its own, so what one leaves behind does not decide the
        // next.
        const auto user = "user" + std::to_string(n++);
        auto client = device(user, user);
        c.arrange(user);
        auto created = engine.run(create_recovery(client));
        // Undone before the result is looked at: the successful branch needs a working server for
        // another device, and a failing ASSERT leaves the test at once.
        server.clear_faults();
        server.with_state([](testing::HomeserverState& state) {
            state.auth_rules.first_cross_signing_upload_needs_auth = false;
        });
        if (c.want) {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error(), *c.want);
        } else {
            ASSERT_TRUE(created) << static_cast<int>(created.error());
            // The key it shows opens the account's recovery on a new device, identity included.
            auto other = other_device(user);
            EXPECT_EQ(recover(other, created->view()), SyncRecoveryCode::recovered);
            const auto status = mx::cross_signing_status(*other);
            ASSERT_TRUE(status);
            EXPECT_TRUE(status->has_all());
            other->shut_down();
            // The first creation changed the account, so the same call from the same device now
            // has to stop instead of replacing the key it just gave out.
            EXPECT_EQ(engine.run(create_recovery(client)).error(), Code::recovery_exists);
        }
        client->shut_down();
    }
}

using SqliteHandle = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

SqliteHandle open_crypto_file(const std::filesystem::path& dir) {
    // Without the create flag a missing file is an error, not a new empty database. SQLite can
    // hand out a handle even when opening fails, so it goes to an owner in either case.
    sqlite3* raw = nullptr;
    const auto file = dir / "crypto.sqlite3";
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    return SqliteHandle(raw, sqlite3_close);
}

std::string blob(sqlite3_stmt* row, int column) {
    // SQLite gives a null pointer for an empty blob as well as for NULL, hence the empty string.
    // The memory belongs to the current row and goes with the next step, so it is copied.
    const auto* data = static_cast<const char*>(sqlite3_column_blob(row, column));
    return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(row, column)))
                : std::string();
}

// The crypto store's key/value rows as another program sees them: keyed hash to sealed value.
std::map<std::string, std::string> crypto_rows(const std::filesystem::path& dir) {
    auto db = open_crypto_file(dir);
    std::map<std::string, std::string> rows;
    sqlite3_stmt* select = nullptr;
    // If preparing fails, select stays null: stepping it does not give SQLITE_ROW and finalizing
    // it does nothing, so the caller gets an empty map along with the recorded failure.
    EXPECT_EQ(sqlite3_prepare_v2(db.get(), "SELECT key, value FROM kv", -1, &select, nullptr),
              SQLITE_OK);
    while (sqlite3_step(select) == SQLITE_ROW)
        rows.emplace(blob(select, 0), blob(select, 1));
    sqlite3_finalize(select);
    return rows;
}

// Flips a bit of the sealed value of every row that is not in `kept`: what disk damage does.
void damage_rows_since(const std::filesystem::path& dir,
                       const std::map<std::string, std::string>& kept) {
    auto db = open_crypto_file(dir);
    int damaged = 0;
    // crypto_rows reads everything through its own connection and closes it before the first
    // update, so no open query meets the writes. The binding copies each pair, which lets value be
    // changed.
    for (auto [key, value] : crypto_rows(dir)) {
        if (kept.contains(key))
            continue;
        // Only the lowest bit of the last byte changes, 0x41 to 0x40 for example: the row keeps
        // its key and its length, but the sealed content no longer opens. The value must not be
        // empty, or there is no last byte.
        value.back() = static_cast<char>(value.back() ^ 1);
        sqlite3_stmt* update = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db.get(), "UPDATE kv SET value = ?1 WHERE key = ?2", -1,
                                     &update, nullptr),
                  SQLITE_OK);
        sqlite3_bind_blob(update, 1, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_blob(update, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
        sqlite3_finalize(update);
        ++damaged;
    }
    EXPECT_GE(damaged, 3) << "at least the identity's three private keys";
}

TEST_F(KeyRecoveryIt, CreatingRecoveryWithoutKnowingWhichKeysThisDeviceHoldsMakesNothing) {
    // This device made the account's identity, and the records of its private keys were damaged
    // on disk since: whether it holds them cannot be told.
    auto client = device("one");
    // Taken before the identity is made, so that the rows added since can be told apart and
    // damaged. Rows already there are spared, even if their values change in between.
    const auto before = crypto_rows(dirs / "one");
    ASSERT_TRUE(engine.run(mx::bootstrap_cross_signing(*client)));
    // A failed lookup becomes a default status here, so the line also fails when the status cannot
    // be read. The keys have to be readable now for the damage to be what hides them.
    ASSERT_TRUE(mx::cross_signing_status(*client).value_or(mx::CrossSigningStatus{}).has_all());
    damage_rows_since(dirs / "one", before);
    // An error is a different answer from a status without keys, and create_recovery has to stop
    // on it with request_failed.
    ASSERT_FALSE(mx::cross_signing_status(*client)) << "the status cannot be had";
    const auto master_key = [&] {
        std::optional<nlohmann::json> key;
        server.with_state([&](testing::HomeserverState& state) {
            key = testing::user_data(state, state.user_id_for("anna")).cross_signing.master_key;
        });
        return key;
    };
    const auto identity = master_key();
    ASSERT_TRUE(identity);
    // The bootstrap made uploads of its own; from here the log holds only what create_recovery
    // sends.
    server.clear_requests();

    auto created = engine.run(create_recovery(client));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), CreateRecoveryCode::request_failed);
    for (const auto& request : server.requests()) {
        SCOPED_TRACE(request.method + " " + request.path);
        EXPECT_EQ(request.method, "GET") << "nothing is created or uploaded";
        EXPECT_FALSE(request.path.ends_with("/keys/device_signing/upload")) << "no identity";
        EXPECT_FALSE(request.path.ends_with("/keys/signatures/upload")) << "no signature";
    }
    EXPECT_EQ(master_key(), identity) << "the account keeps its identity";
    client->shut_down();
}

// The view's ends of the phase's three channels.
struct View {
    // Each channel is split between the view and the phase and has room for one message, so a
    // second one does not fit until the first is read.
    View() {
        auto [request_tx, request_rx] = make_channel<SignInRequest>(1);
        auto [event_tx, event_rx] = make_channel<SignInEvent>(1);
        auto [setup_tx, setup_rx] = make_channel<RecoverySetupResult>(1);
        requests = std::move(request_tx);
        engine_requests = std::move(request_rx);
        events = std::move(event_rx);
        engine_events = std::move(event_tx);
        setup = std::move(setup_rx);
        engine_setup = std::move(setup_tx);
    }
    ChannelSender<SignInRequest> requests;
    ChannelReceiver<SignInRequest> engine_requests;
    ChannelReceiver<SignInEvent> events;
    ChannelSender<SignInEvent> engine_events;
    ChannelReceiver<RecoverySetupResult> setup;
    ChannelSender<RecoverySetupResult> engine_setup;
};

TEST_F(KeyRecoveryIt, ThePhaseAnswersEachKeyWithItsStage) {
    const auto key = set_up_recovery();
    std::vector<std::string> rooms;
    server.with_state([&](testing::HomeserverState& state) {
        rooms = testing::AccountBuilder(state, state.user_id_for("anna")).named_rooms(3);
    });
    auto client = device("one");
    View view;
    // Started and not run: the phase waits for requests that the test sends later, so waiting for
    // its end here would block. ended points to a result that stays empty until the phase is over,
    // hence the double dereference at the end.
    auto ended = engine.start(run_key_recovery(AccountSession({}, 1, client), view.engine_requests,
                                               view.engine_events, view.engine_setup));
    const auto next_stage = [&]() -> std::optional<RecoveryStage> {
        std::optional<RecoveryStage> stage;
        // Pumping lets the engine work between two looks at the channel. Events of another kind
        // are taken and dropped; if pumping gives up first, the stage comes back empty and the
        // comparison fails.
        engine.pump_until([&] {
            if (auto event = view.events.try_recv())
                if (auto* s = std::get_if<signin_event::RecoveryStage>(&*event))
                    stage = s->stage;
            return stage.has_value();
        });
        return stage;
    };
    EXPECT_EQ(next_stage(), RecoveryStage::key_requested);

    struct Case {
        const char* name;
        std::string key;
        std::optional<testing::Fault> room_keys_fault;
        RecoveryStage want;
    };
    // All four keys go to one running phase. After a refused key or failed downloads it waits for
    // another, while recovered ends it, so that case has to be last. The third case already has
    // the right key: only the failing downloads make it unreachable, and the same key then
    // succeeds.
    const Case cases[] = {
        {"a key that does not fit", "EsTc 1234 abcd", std::nullopt,
         RecoveryStage::key_not_accepted},
        {"a key of 1025 bytes", std::string(1025, 'k'), std::nullopt,
         RecoveryStage::key_not_accepted},
        {"every room's download fails", key, fault::ServerError{}, RecoveryStage::unreachable},
        {"the rooms' keys come", key, std::nullopt, RecoveryStage::recovered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault covers only the rooms' key downloads, so opening the secret storage still
        // works. A room ID contains ! and :, and is encoded so that the path matches the one the
        // client asks for.
        if (c.room_keys_fault)
            for (const auto& room : rooms)
                server.add_fault({.fault = *c.room_keys_fault,
                                  .path = "/_matrix/client/v3/room_keys/keys/" +
                                          mx::percent_encode_component(room),
                                  .times = std::nullopt});
        ASSERT_TRUE(
            view.requests.try_send(signin_request::RecoveryKey{mx::SecretBuffer::copy_of(c.key)}));
        EXPECT_EQ(next_stage(), RecoveryStage::verifying);
        EXPECT_EQ(next_stage(), c.want);
        server.clear_faults();
    }
    ASSERT_TRUE(engine.pump_until([&] { return ended->has_value(); }));
    EXPECT_TRUE(**ended) << "a recovered account goes on with its session";
}

TEST_F(KeyRecoveryIt, ThePhaseShowsANewRecoveryKeyOnce) {
    auto client = device("one");
    View view;
    auto ended = engine.start(run_key_recovery(AccountSession({}, 1, client), view.engine_requests,
                                               view.engine_events, view.engine_setup));
    const auto next_setup = [&]() -> std::optional<RecoverySetupResult> {
        std::optional<RecoverySetupResult> result;
        engine.pump_until([&] {
            if (auto got = view.setup.try_recv())
                result = std::move(*got);
            return result.has_value();
        });
        return result;
    };
    // The stage no_secret_storage stays unread in the event channel until the end of the test;
    // setup results have a channel of their own and are not held up by it.
    ASSERT_TRUE(view.requests.try_send(signin_request::CreateRecovery{}));
    auto progress = next_setup();
    ASSERT_TRUE(progress);
    EXPECT_TRUE(std::holds_alternative<recovery_setup_result::InProgress>(*progress));
    auto created = next_setup();
    ASSERT_TRUE(created);
    ASSERT_TRUE(std::holds_alternative<recovery_setup_result::Key>(*created));
    EXPECT_FALSE(std::get<recovery_setup_result::Key>(*created).recovery_key.empty());

    ASSERT_TRUE(view.requests.try_send(signin_request::CreateRecovery{}));
    EXPECT_TRUE(std::holds_alternative<recovery_setup_result::InProgress>(*next_setup()));
    auto again = next_setup();
    ASSERT_TRUE(again && std::holds_alternative<recovery_setup_result::Failed>(*again));
    EXPECT_EQ(std::get<recovery_setup_result::Failed>(*again).outcome,
              RecoverySetupOutcome::recovery_exists);

    ASSERT_TRUE(view.requests.try_send(signin_request::FinishRecovery{}));
    std::vector<RecoveryStage> stages;
    const auto read_events = [&] {
        while (auto event = view.events.try_recv())
            if (auto* s = std::get_if<signin_event::RecoveryStage>(&*event))
                stages.push_back(s->stage);
    };
    // Events are drained while pumping because their channel holds one: no_secret_storage has to
    // be read before finished fits. The read afterwards picks up what arrived after the last look,
    // so that the comparison sees every stage.
    ASSERT_TRUE(engine.pump_until([&] {
        read_events();
        return ended->has_value();
    }));
    read_events();
    EXPECT_EQ(stages, (std::vector{RecoveryStage::no_secret_storage, RecoveryStage::finished}));
    EXPECT_TRUE(**ended);
}

} // namespace
} // namespace pomeli::engine
