// Password sign-in against the fixture homeserver, with a local passphrase and with a key in the
// throwaway keyring: each failure code it can be driven to, and after every failure neither an
// account directory, nor a keyring item, nor a device on the server is left.
#include "zidaru-zozado/src/session/password_signin.hpp"

#include "matrix-client/src/client/client.hpp"
#include "zidaru-zozado/src/profile/keyring.hpp"
#include "zidaru-zozado/src/profile/profile_root.hpp"
#include "zidaru-zozado/src/profile/sealed_session.hpp"
#include "zidaru-zozado/src/session/discovery.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <span>
#include <string>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using test::SignInHarness;
namespace fault = testing::fault;
using testing::FaultRule;
using testing::FixtureHomeserverOptions;

constexpr auto login_path = "/_matrix/client/v3/login";
constexpr auto whoami_path = "/_matrix/client/v3/account/whoami";

// Every account is protected by exactly one of these. request_for() and source_for() must be given
// the same value, since a passphrase together with a key source, or neither of them, is refused as
// a mismatch.
enum class Protection { passphrase, keyring };

// Builds a request that would succeed, so that each test spoils just the one thing it is about.
// The passphrase is set only for that protection; for the keyring it stays empty, and the key
// source passed beside the request takes its place.
NewAccountRequest request_for(SignInHarness& h, Protection protection,
                              std::string_view password = test::user_password) {
    NewAccountRequest request;
    request.profile_root = h.root;
    request.account_number = 1;
    request.homeserver = *check_homeserver_url(h.homeserver());
    request.user_id = h.user_id;
    request.password = mx::SecretBuffer::copy_of(password);
    if (protection == Protection::passphrase)
        request.passphrase = mx::SecretBuffer::copy_of(test::local_passphrase);
    request.trust_root = h.trust_root();
    return request;
}

// A null source is the valid choice for a passphrase, not an error: it tells the sign-in that no
// key is to be created.
std::shared_ptr<const ProtectionKeySource> source_for(Protection protection) {
    if (protection == Protection::keyring)
        return std::make_shared<KeyringKeySource>();
    return nullptr;
}

// Opens the profile root that the request points to, then runs the sign-in on the harness's engine
// until it has a result. The source is handed over separately because the request has no field for
// it.
SignInResult<AccountSession> sign_in(SignInHarness& h, NewAccountRequest request,
                                     std::shared_ptr<const ProtectionKeySource> source) {
    auto opened = open_profile_root(h.root);
    EXPECT_TRUE(opened);
    return h.engine.run(
        password_sign_in(std::move(request), std::move(source), h.engine.runtime()));
}

// Only the answer no_item counts as nothing left. A locked keyring or any other error gives true,
// so the tests can't pass merely because the keyring could not be read.
bool keyring_item_left(const SignInHarness& h) {
    auto found = keyring_lookup(keyring_application, h.account_dir(1));
    return !(!found && found.error() == KeyringFailure::no_item);
}

TEST(PasswordSignIn, SignsInWithEitherProtection) {
    // Each protection gets a harness of its own, so the second round starts with an empty profile
    // and a server without devices, and the count of 1 below holds for both.
    for (const auto protection : {Protection::passphrase, Protection::keyring}) {
        SCOPED_TRACE(protection == Protection::passphrase ? "passphrase" : "keyring");
        SignInHarness h;
        auto session = sign_in(h, request_for(h, protection), source_for(protection));
        ASSERT_TRUE(session) << int(session.error().code) << "/" << int(session.error().detail);
        EXPECT_EQ(session->account_number, 1u);
        ASSERT_TRUE(session->client);
        ASSERT_NE(session->client->session(), nullptr);
        EXPECT_EQ(session->client->session()->user_id.str(), h.user_id);
        EXPECT_TRUE(session->client->event_cache_subscribed());
        EXPECT_TRUE(std::filesystem::exists(h.account_dir(1) / "session.sealed"));
        // An item must exist for the keyring and must not for a passphrase, which would otherwise
        // leave a key behind that nothing uses.
        EXPECT_EQ(keyring_item_left(h), protection == Protection::keyring);
        EXPECT_EQ(h.device_count(), 1u);
        const auto& devices = h.server.devices(h.user_id);
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].display_name, "Pomeli (Linux)");

        // The sealed record has no refresh token when the server issued none.
        mx::SecretBuffer secret;
        // The store is opened again from outside the session, with the passphrase as typed or with
        // the key read back from the keyring under the account's directory. This shows that a
        // later start could unlock it with the same secret.
        if (protection == Protection::passphrase) {
            secret = mx::SecretBuffer::copy_of(test::local_passphrase);
        } else {
            auto key = KeyringKeySource().read_key(h.account_dir(1));
            ASSERT_TRUE(key);
            secret = std::move(*key);
        }
        auto record = unseal_session(session->store, secret);
        ASSERT_TRUE(record);
        // The record keeps the address in its checked form, which ends in a slash, while the
        // harness gives it without one.
        EXPECT_EQ((*record)["homeserver"], h.homeserver() + "/");
        EXPECT_EQ((*record)["session"]["user_id"], h.user_id);
        EXPECT_FALSE((*record)["session"].contains("refresh_token"));
        (void)delete_keyring_items(h.account_dir(1));
    }
}

TEST(PasswordSignIn, UnsuitableServersAreRefusedBeforeAnythingIsWritten) {
    // None of these servers gets as far as a login, so the error carries no detail: each case
    // expects its own code with a detail of 0.
    struct Case {
        std::string_view name;
        FixtureHomeserverOptions options;
        bool trust = true;
        SignInFailure want;
    };
    const Case cases[] = {
        {"untrusted certificate", {}, false, SignInFailure::server_unchecked},
        {"single sign-on only", FixtureHomeserverOptions::sso_only(), true,
         SignInFailure::no_password_login},
        {"no simplified sliding sync", FixtureHomeserverOptions::without_sliding_sync(), true,
         SignInFailure::no_sliding_sync},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        SignInHarness h(c.options);
        auto request = request_for(h, Protection::passphrase);
        // Without the trust root the fixture's certificate has no known issuer, and the server
        // can't be checked at all. The other two cases keep it, so that they are refused for what
        // the server offers.
        if (!c.trust)
            request.trust_root.reset();
        auto session = sign_in(h, std::move(request), nullptr);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), (SignInError{c.want, 0}));
        EXPECT_TRUE(h.no_account_left());
    }
}

TEST(PasswordSignIn, LaterFailuresLeaveNoDirectoryKeyOrDevice) {
    // The password comes last and has a default, so only the case about a wrong one needs to name
    // it.
    struct Case {
        std::string_view name;
        std::function<void(SignInHarness&)> arrange;
        SignInDetail want;
        std::string_view password = test::user_password;
    };
    // The first four cases fail at the login itself: a refused password is forbidden, anything
    // else login_failed. From there on the server has accepted the password and made a device, so
    // the attempt must also take that device back before it reports the error.
    const std::vector<Case> cases = {
        {"wrong password", [](SignInHarness&) {}, SignInDetail::forbidden, "wrong password"},
        {"deactivated account", [](SignInHarness& h) { h.server.deactivate_user(h.user_id); },
         SignInDetail::login_failed},
        {"server error at login",
         [](SignInHarness& h) {
             // Limited to POST because a GET on the same path asks which kinds of login the server
             // offers. If that failed too, the attempt would end earlier and with another code.
             h.server.add_fault(
                 {.fault = fault::ServerError{500}, .path = login_path, .method = "POST"});
         },
         SignInDetail::login_failed},
        {"rate limited",
         [](SignInHarness& h) {
             h.server.add_fault(
                 {.fault = fault::RateLimit{}, .path = login_path, .method = "POST"});
         },
         SignInDetail::login_failed},
        {"whoami names another user",
         [](SignInHarness& h) {
             // Bert is registered first, so the name in the scripted answer belongs to a real user
             // of this server. The login answer itself still names anna; only the check after it
             // disagrees, hence wrong_session.
             h.server.register_user("bert", "x");
             h.server.script_whoami(testing::WhoamiScript{.user_id = "@bert:localhost"});
         },
         SignInDetail::wrong_session},
        {"login answer names another user",
         [](SignInHarness& h) {
             h.server.register_user("bert", "x");
             // Here the login answer already names somebody else, which counts as forbidden. The
             // next case gets the same code for LOCALHOST: the server part must match letter for
             // letter, although other letters in the local part are accepted.
             h.server.script_login_answer("@bert:localhost");
         },
         SignInDetail::forbidden},
        {"login answer names the server in other letters",
         [](SignInHarness& h) { h.server.script_login_answer("@anna:LOCALHOST"); },
         SignInDetail::forbidden},
        {"whoami without device",
         [](SignInHarness& h) {
             h.server.script_whoami(testing::WhoamiScript{.omit_device_id = true});
         },
         SignInDetail::wrong_session},
        {"whoami unknown token",
         [](SignInHarness& h) {
             // A 401 with M_UNKNOWN_TOKEN is a clear verdict on the new token and has a code of
             // its own. The 502 in the last case says nothing about the token, so the session is
             // only unconfirmed.
             testing::HttpResponse refused;
             refused.status = 401;
             refused.headers = {{"Content-Type", "application/json"}};
             refused.body = R"({"errcode":"M_UNKNOWN_TOKEN","error":"Unknown token"})";
             h.server.add_fault({.fault = fault::CannedResponse{refused}, .path = whoami_path});
         },
         SignInDetail::unknown_token},
        {"whoami server error",
         [](SignInHarness& h) {
             h.server.add_fault({.fault = fault::ServerError{502}, .path = whoami_path});
         },
         SignInDetail::unconfirmed},
    };
    // Every case runs with both protections because they leave different traces: the keyring adds
    // an item that has to be removed along with the directory.
    for (const auto protection : {Protection::passphrase, Protection::keyring}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (protection == Protection::passphrase ? " / passphrase" : " / keyring"));
            SignInHarness h;
            c.arrange(h);
            auto session =
                sign_in(h, request_for(h, protection, c.password), source_for(protection));
            ASSERT_FALSE(session);
            // The code is the same throughout, and the detail alone tells the cases apart. It
            // travels as a plain byte, hence the cast.
            EXPECT_EQ(session.error(), (SignInError{SignInFailure::sign_in_failed,
                                                    static_cast<std::uint8_t>(c.want)}));
            EXPECT_TRUE(h.no_account_left());
            EXPECT_FALSE(keyring_item_left(h));
            h.server.script_whoami(std::nullopt);
            EXPECT_EQ(h.device_count(), 0u) << "a device was left on the server";
        }
    }
}

TEST(PasswordSignIn, LocalFailuresAndProtectionMismatches) {
    struct Case {
        std::string_view name;
        std::function<void(SignInHarness&, NewAccountRequest&,
                           std::shared_ptr<const ProtectionKeySource>&)>
            arrange;
        SignInError want;
    };
    // A key source in memory whose creation of a key fails as told. This gives a locked keyring
    // without touching the state of the real one.
    auto failing_source = [](KeyringFailure failure) {
        auto source = std::make_shared<test::MemoryKeySource>();
        source->create_fails = failure;
        return source;
    };
    // The whole error is compared here, code and detail, since these cases differ in both. The
    // request they start from is a valid one with a passphrase and no source, so leaving either
    // alone is what creates the two mismatches.
    const std::vector<Case> cases = {
        {"passphrase and key source",
         [](SignInHarness&, NewAccountRequest&, auto& source) {
             source = std::make_shared<test::MemoryKeySource>();
         },
         {SignInFailure::protection_mismatch, 0}},
        {"neither passphrase nor key source",
         [](SignInHarness&, NewAccountRequest& r, auto&) { r.passphrase.reset(); },
         {SignInFailure::protection_mismatch, 0}},
        {"keyring locked",
         [&](SignInHarness&, NewAccountRequest& r, auto& source) {
             // The passphrase has to go first. With it still set the attempt would end as a
             // mismatch and never ask the source for a key.
             r.passphrase.reset();
             source = failing_source(KeyringFailure::locked);
         },
         {SignInFailure::keyring_failure, keyring_code(KeyringFailure::locked)}},
        {"user ID that does not parse",
         [](SignInHarness&, NewAccountRequest& r, auto&) { r.user_id = "anna"; },
         {SignInFailure::sign_in_failed, static_cast<std::uint8_t>(SignInDetail::bad_user_id)}},
        {"passphrase of 15 characters",
         [](SignInHarness&, NewAccountRequest& r, auto&) {
             // The text is exactly 15 characters long, which is already too short. It is refused
             // on this side, so the detail is local and no device is made.
             r.passphrase = mx::SecretBuffer::copy_of("fifteen chars!!");
         },
         {SignInFailure::sign_in_failed, static_cast<std::uint8_t>(SignInDetail::local)}},
        {"account directory exists",
         [](SignInHarness& h, NewAccountRequest&, auto&) {
             // Creating a child also creates the account's directory above it. The sign-in must
             // then refuse to use a directory it did not make itself.
             std::filesystem::create_directories(h.account_dir(1) / "x");
         },
         {SignInFailure::bad_profile_state, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        SignInHarness h;
        auto request = request_for(h, Protection::passphrase);
        std::shared_ptr<const ProtectionKeySource> source;
        // The root is opened here and not through sign_in(), so that arrange finds it already in
        // place and can put a directory inside it before the attempt begins.
        auto opened = open_profile_root(h.root);
        ASSERT_TRUE(opened);
        c.arrange(h, request, source);
        auto session =
            h.engine.run(password_sign_in(std::move(request), source, h.engine.runtime()));
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), c.want);
        // In the case left out the directory was put there by the test and is still there
        // afterwards, so the check for an empty profile does not apply.
        if (c.want.code != SignInFailure::bad_profile_state) {
            EXPECT_TRUE(h.no_account_left());
        }
        EXPECT_EQ(h.device_count(), 0u);
    }
}

// A key left in the keyring for a directory that holds no store any more (the profile deleted
// by hand, or a store cut off at its deadline after the daemon kept the item) belongs to nobody:
// it gives way to the new sign-in instead of refusing every one into that directory.
TEST(PasswordSignIn, AStaleKeyringItemGivesWayToTheNewSignIn) {
    SignInHarness h;
    // A recognisable value of 64 bytes that can be compared with the key found at the end. It is
    // stored under the same directory the new account will get, which is what makes the two
    // collide.
    const auto stale = std::string(64, 'e');
    ASSERT_TRUE(keyring_store(
        h.account_dir(1),
        std::span(reinterpret_cast<const std::uint8_t*>(stale.data()), stale.size())));
    auto session = sign_in(h, request_for(h, Protection::keyring), source_for(Protection::keyring));
    ASSERT_TRUE(session) << int(session.error().code) << "/" << int(session.error().detail);
    auto key = KeyringKeySource().read_key(h.account_dir(1));
    ASSERT_TRUE(key) << "exactly one item, the new one";
    // Two things are needed: the key differs from the stale one, and it opens the new store. A
    // differing key alone would not show that it is the one the session was sealed with.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(key->bytes().data()), key->size()), stale);
    EXPECT_TRUE(unseal_session(session->store, *key));
    (void)delete_keyring_items(h.account_dir(1));
}

// Servers match local parts without regard to case: the account is the one the server names,
// with its own spelling, and that is what the sealed session keeps.
TEST(PasswordSignIn, LocalPartTypedInOtherLettersSignsInAsTheServerSpellsIt) {
    SignInHarness h;
    // The test rests on the account being spelled in small letters. The request then differs from
    // it in the local part only, with the server part left exactly as it is.
    ASSERT_EQ(h.user_id, "@anna:localhost");
    auto request = request_for(h, Protection::passphrase);
    request.user_id = "@AnNa:localhost";
    auto session = sign_in(h, std::move(request), nullptr);
    ASSERT_TRUE(session) << int(session.error().code) << "/" << int(session.error().detail);
    EXPECT_EQ(session->client->session()->user_id.str(), h.user_id);
    auto record = unseal_session(session->store, mx::SecretBuffer::copy_of(test::local_passphrase));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["session"]["user_id"], h.user_id);
}

// The login is bounded by 10 s: a server that never answers it fails the attempt, cleanly.
TEST(PasswordSignIn, HungLoginEndsTheAttempt) {
    SignInHarness h;
    // Only the login hangs. The GET on the same path is still answered, so the attempt gets past
    // the check of the server and waits where the limit applies.
    h.server.add_fault({.fault = fault::HangRequest{}, .path = login_path, .method = "POST"});
    auto session = sign_in(h, request_for(h, Protection::keyring), source_for(Protection::keyring));
    ASSERT_FALSE(session);
    // The code is unconfirmed and not login_failed, because silence leaves open whether the server
    // accepted the login. The directory and the key, made for the attempt on this side, have to be
    // gone all the same.
    EXPECT_EQ(session.error(), (SignInError{SignInFailure::sign_in_failed,
                                            static_cast<std::uint8_t>(SignInDetail::unconfirmed)}));
    EXPECT_TRUE(h.no_account_left());
    EXPECT_FALSE(keyring_item_left(h));
}

} // namespace
} // namespace pomeli::engine
