// Restoring a signed-in account against the fixture homeserver: the stores reopen under the
// secret and whoami is answered; each restore failure code; a server that does not answer does
// not keep the account out; sign-out wipes the store files; and the store files hold none of
// the account's identifiers or secrets in the clear.
#include "zidaru-zozado/src/session/session_restore.hpp"

#include "matrix-client/src/client/client.hpp"
#include "zidaru-zozado/src/profile/profile_root.hpp"
#include "zidaru-zozado/src/profile/sealed_session.hpp"
#include "zidaru-zozado/src/session/new_account.hpp"
#include "zidaru-zozado/src/session/sign_out.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using test::SignInHarness;
namespace fault = testing::fault;

// Makes a real account on the fixture server, lets its session go and brings it back from disk. A
// helper signs the harness's user in as account 1 and returns the access token; its session ends
// there, which frees the account directory for the restore. A test then changes the server, the
// files or the request, runs a restore or a sign-out, and checks the code and what is left on
// disk. One test seals a hand-written record instead. Faults are arranged after the sign-in, which
// itself needs a server that answers.
constexpr auto whoami_path = "/_matrix/client/v3/account/whoami";

// Signs the harness's user in with the local passphrase; returns the access token.
std::string signed_in_account(SignInHarness& h) {
    auto root = open_profile_root(h.root);
    EXPECT_TRUE(root);
    test::EngineRuntime& engine = h.engine;
    NewAccountFields fields{h.homeserver(), h.user_id,
                            mx::SecretBuffer::copy_of(test::user_password),
                            mx::SecretBuffer::copy_of(test::local_passphrase)};
    auto session = engine.run(
        sign_in_new_account(std::move(fields), h.trust_root(), *root, nullptr, engine.runtime()));
    EXPECT_TRUE(session);
    if (!session)
        return {};
    // Copied out because the session, and the token buffer the view points into, is destroyed on
    // return.
    return std::string(session->client->session()->access_token.view());
}

// The default secret is the one the account was sealed under, and number 1 is what the first
// sign-in on a fresh root gets.
RestoreRequest restore_for(SignInHarness& h, std::string_view secret = test::local_passphrase) {
    return RestoreRequest{h.root, 1, mx::SecretBuffer::copy_of(secret), h.trust_root()};
}

std::size_t whoami_requests(const SignInHarness& h) {
    std::size_t count = 0;
    for (const auto& request : h.server.requests())
        count += request.path == whoami_path ? 1 : 0;
    return count;
}

TEST(SessionRestore, RestartRestoresTheStoredSession) {
    SignInHarness h;
    signed_in_account(h);
    // Drops what the sign-in sent, so that the whoami count below covers the restore alone.
    h.server.clear_requests();
    auto session = h.engine.run(restore_account_session(restore_for(h), h.engine.runtime()));
    // Both codes go through int because a stream would print a one-byte code as a character.
    ASSERT_TRUE(session) << int(session.error().code) << "/" << int(session.error().detail);
    ASSERT_TRUE(session->client);
    ASSERT_NE(session->client->session(), nullptr);
    EXPECT_EQ(session->client->session()->user_id.str(), h.user_id);
    EXPECT_TRUE(session->client->event_cache_subscribed());
    EXPECT_EQ(whoami_requests(h), 1u);
    for (auto file : {"state.sqlite3", "crypto.sqlite3", "event-cache.sqlite3", "media.sqlite3"})
        EXPECT_TRUE(std::filesystem::exists(h.account_dir(1) / file)) << file;
    // The account directory stays locked while the session lives.
    EXPECT_FALSE(open_account_store(h.root, 1));
}

TEST(SessionRestore, FailuresKeepTheFiles) {
    // A case is played in this order: sign in, build a valid request, let `arrange` spoil the
    // server, the files or the request, then restore and compare the whole error.
    struct Case {
        std::string_view name;
        std::function<void(SignInHarness&, const std::string& token, RestoreRequest&)> arrange;
        SignInError want;
    };
    // A failure of the restore itself has one outer code, with the inner code in the detail byte.
    // The cases about the profile's state have their own code and detail 0.
    const auto restore_code = [](RestoreFailure failure) {
        return SignInError{SignInFailure::sign_in_failed, static_cast<std::uint8_t>(failure)};
    };
    const std::vector<Case> cases = {
        {"wrong store secret",
         [](SignInHarness&, const std::string&, RestoreRequest& r) {
             r.secret = mx::SecretBuffer::copy_of("another passphrase, wrong");
         },
         restore_code(RestoreFailure::local)},
        {"revoked token",
         [](SignInHarness& h, const std::string& token, RestoreRequest&) {
             h.server.revoke_access_token(token);
         },
         restore_code(RestoreFailure::unknown_token)},
        {"another device",
         [](SignInHarness& h, const std::string&, RestoreRequest&) {
             h.server.script_whoami(testing::WhoamiScript{.device_id = "OTHERDEVICE"});
         },
         restore_code(RestoreFailure::wrong_session)},
        {"no device in the answer",
         [](SignInHarness& h, const std::string&, RestoreRequest&) {
             h.server.script_whoami(testing::WhoamiScript{.omit_device_id = true});
         },
         restore_code(RestoreFailure::wrong_session)},
        {"unusable trust root",
         [](SignInHarness&, const std::string&, RestoreRequest& r) {
             // The header has no certificate behind it. The request is filled in directly, without
             // `restore_request` and its trust root check, so the bad bytes get as far as the HTTP
             // client.
             const std::string junk = "-----BEGIN CERTIFICATE-----\nnope\n";
             r.trust_root = TrustRoot(junk.begin(), junk.end());
         },
         restore_code(RestoreFailure::http_client)},
        {"no such account",
         [](SignInHarness&, const std::string&, RestoreRequest& r) { r.account_number = 2; },
         {SignInFailure::bad_profile_state, 0}},
        {"account directory not private",
         [](SignInHarness& h, const std::string&, RestoreRequest&) {
             // Mode 0750 lets the group in, and the store wants its owner alone. The loop puts
             // 0700 back before it opens the directory again.
             std::filesystem::permissions(h.account_dir(1), std::filesystem::perms(0750));
         },
         {SignInFailure::bad_profile_state, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        SignInHarness h;
        const std::string token = signed_in_account(h);
        auto request = restore_for(h);
        c.arrange(h, token, request);
        const auto before = std::filesystem::last_write_time(h.account_dir(1) / "session.sealed");
        auto session =
            h.engine.run(restore_account_session(std::move(request), h.engine.runtime()));
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), c.want);
        // This overload throws when the file is missing, so a deleted session fails the test as
        // well as a rewritten one.
        EXPECT_EQ(std::filesystem::last_write_time(h.account_dir(1) / "session.sealed"), before);
        // Nothing holds the directory any more.
        std::filesystem::permissions(h.account_dir(1), std::filesystem::perms(0700));
        EXPECT_TRUE(open_account_store(h.root, 1));
    }
}

// The record is sealed under the right passphrase, so the secret is good and the failure has to
// come from the record's content.
TEST(SessionRestore, StoredRecordThatIsNotUsableIsALocalFailure) {
    SignInHarness h;
    auto root = open_profile_root(h.root);
    ASSERT_TRUE(root);
    std::filesystem::create_directory(h.account_dir(1));
    // create_directory takes its mode from the umask, which usually leaves group and others some
    // access; an account directory that is not private is refused.
    std::filesystem::permissions(h.account_dir(1), std::filesystem::perms(0700));
    auto store = open_account_store(h.root, 1);
    ASSERT_TRUE(store);
    const nlohmann::json record = {
        {"homeserver", "http://127.0.0.1:1/"},
        {"session", {{"user_id", h.user_id}, {"device_id", "D"}, {"access_token", "t"}}}};
    ASSERT_TRUE(seal_session(*store, mx::SecretBuffer::copy_of(test::local_passphrase), record));
    auto secret = mx::SecretBuffer::copy_of(test::local_passphrase);
    // Takes over the store opened above in place of opening the directory a second time, and
    // reports a bare RestoreFailure with no SignInError around it.
    auto restored =
        h.engine.run(restore_with_system_roots(std::move(*store), secret, h.engine.runtime()));
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), RestoreFailure::local);
}

// An unreachable server must not keep the account out: after 3 s without an answer the restore
// goes on without the check.
TEST(SessionRestore, UnansweredCheckDoesNotStopTheRestore) {
    SignInHarness h;
    signed_in_account(h);
    // The fault is set after the sign-in and tied to one path, so whoami alone hangs.
    h.server.add_fault({.fault = fault::HangRequest{}, .path = whoami_path});
    auto session = h.engine.run(restore_account_session(restore_for(h), h.engine.runtime()));
    ASSERT_TRUE(session) << int(session.error().code) << "/" << int(session.error().detail);
}

TEST(SessionRestore, SignOutEndsTheDeviceAndWipesTheStoreFiles) {
    for (const bool revoked : {false, true}) {
        SCOPED_TRACE(revoked ? "token already revoked" : "live token");
        SignInHarness h;
        const std::string token = signed_in_account(h);
        auto session = h.engine.run(restore_account_session(restore_for(h), h.engine.runtime()));
        ASSERT_TRUE(session);
        // Revoked only after the restore, which would itself fail with unknown_token on a dead
        // token.
        if (revoked)
            h.server.revoke_access_token(token);
        // A token the server no longer knows has nothing left to log out, so both rounds end in
        // done and wipe the files.
        EXPECT_EQ(h.engine.run(sign_out(*session)), SignOutOutcome::done);
        EXPECT_FALSE(session->client);
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(h.account_dir(1)))
            left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{".lock"});
        // A revoked token cannot log its device out, so the server's device count is checked only
        // for a live one.
        if (!revoked) {
            EXPECT_EQ(h.device_count(), 0u);
        }
    }
}

TEST(SessionRestore, SignOutThatCannotReachTheServerKeepsEverything) {
    SignInHarness h;
    signed_in_account(h);
    auto session = h.engine.run(restore_account_session(restore_for(h), h.engine.runtime()));
    ASSERT_TRUE(session);
    // The 503 strikes the logout alone. Wiping now would leave the device signed in on the server
    // with its token lost here, so the client and the sealed session must both survive.
    h.server.add_fault({.fault = fault::ServerError{503}, .path = "/_matrix/client/v3/logout"});
    EXPECT_EQ(h.engine.run(sign_out(*session)), SignOutOutcome::logout_failed);
    EXPECT_TRUE(session->client);
    EXPECT_TRUE(std::filesystem::exists(h.account_dir(1) / "session.sealed"));
}

std::string raw_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SessionRestore, StoreFilesHoldNothingInTheClear) {
    SignInHarness h;
    const std::string token = signed_in_account(h);
    {
        // The inner scope ends the session, and with it its hold on the stores, before the files
        // are read.
        auto session = h.engine.run(restore_account_session(restore_for(h), h.engine.runtime()));
        ASSERT_TRUE(session);
    }
    // Named in a failure, never shown.
    const std::pair<std::string_view, std::string> secrets[] = {
        {"user ID", h.user_id},
        {"access token", token},
        {"password", std::string(test::user_password)},
        {"local passphrase", std::string(test::local_passphrase)}};
    for (const auto* file :
         {"state.sqlite3", "crypto.sqlite3", "event-cache.sqlite3", "media.sqlite3"}) {
        SCOPED_TRACE(file);
        const auto path = h.account_dir(1) / file;
        // Two looks at each store: SQLite hands a value back whole even where the file splits it
        // over pages, while the raw bytes also cover freed pages and the schema.
        const std::string values = testing::sqlite_values(path);
        const std::string bytes = raw_bytes(path);
        for (const auto& [name, secret] : secrets) {
            EXPECT_EQ(values.find(secret), std::string::npos) << name;
            EXPECT_EQ(bytes.find(secret), std::string::npos) << name;
        }
    }
}

} // namespace
} // namespace pomeli::engine
