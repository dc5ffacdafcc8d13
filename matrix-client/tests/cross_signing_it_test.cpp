// Cross-signing against the fixture homeserver: the account's first identity made without
// user-interactive authentication (and the failure a server that still asks for it gets), an
// identity this device does not hold left alone, the private keys carried to a second device,
// signatures uploaded, served back and checked, and a forged identity refused.
#include "matrix-client/src/crypto/cross_signing.hpp"

#include "matrix-client/src/auth/session_call.hpp"
#include "matrix-client/src/crypto/cross_signing_keys.hpp"
#include "matrix-client/src/crypto/keys_api.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/tests/support/signed_in_clients.hpp"
#include "testing/homeserver/homeserver_keys.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/run_awaitable.hpp"

#include <gtest/gtest.h>

namespace pomeli::mx {
namespace {

using nlohmann::json;
using testing::HomeserverState;
using testing::run_awaitable;

// GoogleTest builds a new fixture object per test, so each test starts with its own homeserver and
// two registered accounts without identities. The helpers run the client's awaitables to their end
// on clients.io, which lets a test read as plain sequential code. published() looks at the
// server's state directly, so what a client believes can be compared with what the server holds.
class CrossSigningIt : public ::testing::Test {
  protected:
    CrossSigningIt() {
        alice_id = clients.server.register_user("alice", "alice password");
        bob_id = clients.server.register_user("bob", "bob password");
    }

    // Each call is a new sign-in. Two calls in one test give two clients of the same account with
    // separate devices and separate crypto state, which the second-device tests depend on.
    std::shared_ptr<Client> alice() { return clients.sign_in(alice_id, "alice password"); }
    std::shared_ptr<Client> bob() { return clients.sign_in(bob_id, "bob password"); }

    std::expected<void, Error> bootstrap(Client& client) {
        return run_awaitable(clients.io, bootstrap_cross_signing(client));
    }
    // There are two layers to check: the outer one says whether the query worked, the optional
    // whether the user has an identity at all. That is why callers assert `mine && *mine` before
    // reading it. The user ID is parsed and dereferenced at once, so it must be well formed.
    std::expected<std::optional<UserIdentity>, Error> identity(Client& client,
                                                               const std::string& user) {
        return run_awaitable(clients.io, query_identity(client, *UserId::parse(user)));
    }
    // Returns a copy taken under with_state, so a snapshot keeps its old value when the server
    // changes later. The before and after comparisons need that.
    testing::CrossSigningE2ee published(const std::string& user) {
        testing::CrossSigningE2ee out;
        clients.server.with_state(
            [&](HomeserverState& state) { out = testing::user_data(state, user).cross_signing; });
        return out;
    }
    // The keys come from the client's own machine and not from a server answer, so a check against
    // them is about the device's real keys. The initialisers go by position and must follow the
    // order in DeviceKeys.
    DeviceKeys own_device(Client& client) {
        auto machine = client.crypto();
        return {machine->user_id(),
                machine->device_id(),
                machine->curve25519_key(),
                machine->ed25519_key(),
                {},
                std::nullopt,
                true};
    }

    testing::SignedInClients clients;
    std::string alice_id;
    std::string bob_id;
};

TEST_F(CrossSigningIt, TheFirstIdentityIsMadeWithoutAuthenticationUnlessTheServerAsks) {
    struct Case {
        const char* name;
        bool server_asks;
    };
    // Both cases run on the same server, so each registers its own user. With a shared one, the
    // second upload would no longer be that account's first.
    for (const Case c : {Case{"current server", false}, Case{"server asking for auth", true}}) {
        SCOPED_TRACE(c.name);
        const auto user = clients.server.register_user(c.server_asks ? "old" : "new", "pw");
        // The rule stays in the server's state from one round to the next, so it is written for
        // both values, and before the bootstrap it has to govern.
        clients.server.with_state([&](HomeserverState& state) {
            state.auth_rules.first_cross_signing_upload_needs_auth = c.server_asks;
        });
        auto client = clients.sign_in(user, "pw");
        auto made = bootstrap(*client);
        if (c.server_asks) {
            ASSERT_FALSE(made);
            EXPECT_TRUE(needs_user_interactive_auth(made.error()));
            EXPECT_FALSE(published(user).master_key) << "nothing goes up without the auth";
            continue;
        }
        ASSERT_TRUE(made) << made.error().detail;
        const auto status = cross_signing_status(*client);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->has_all());
        auto mine = identity(*client, user);
        ASSERT_TRUE(mine && *mine);
        EXPECT_TRUE((*mine)->private_keys_held);
        EXPECT_TRUE((*mine)->verified);
        // Compared with the server's copy, since a key that was only made locally and never
        // uploaded would pass the checks above.
        EXPECT_EQ((*mine)->master_key,
                  testing::cross_signing_public_key(*published(user).master_key));
        // This device is signed by the self-signing key, as the server serves it back.
        clients.server.with_state([&](HomeserverState& state) {
            const auto& device = testing::user_data(state, user)
                                     .device_keys.at(client->session()->device_id)
                                     .added_signatures;
            // Signatures are filed by signing user and then by key ID. A cross-signing key's ID is
            // "ed25519:" followed by its own public key, so this lookup finds a signature of the
            // self-signing key and would miss one made by the master key.
            EXPECT_TRUE(device[user].contains("ed25519:" + (*mine)->self_signing_key));
        });
    }
}

TEST_F(CrossSigningIt, NoPrivateKeyIsReadableInTheClientsFiles) {
    auto client = alice();
    ASSERT_TRUE(bootstrap(*client));
    auto secrets = export_cross_signing_secrets(*client);
    ASSERT_TRUE(secrets && *secrets);
    // Each secret is looked for in two forms, its base64 text and the raw seed bytes. A file could
    // hold one without the other, so a single search would prove too little.
    for (const auto* secret :
         {&(*secrets)->master, &(*secrets)->self_signing, &(*secrets)->user_signing}) {
        auto seed = seed_from_base64(secret->view());
        ASSERT_TRUE(seed);
        EXPECT_FALSE(clients.files_hold(0, secret->view()));
        EXPECT_FALSE(clients.files_hold(0, seed->view()));
    }
}

TEST_F(CrossSigningIt, AnIdentityThisDeviceDoesNotHoldIsNeverReplaced) {
    auto first = alice();
    ASSERT_TRUE(bootstrap(*first).has_value()) << bootstrap(*first).error().detail;
    const auto before = published(alice_id);

    auto second = alice();
    auto mine = identity(*second, alice_id);
    ASSERT_TRUE(mine && *mine);
    // The second device finds the identity because the server publishes it, but without the
    // private keys it has no ground to count it as verified.
    EXPECT_FALSE((*mine)->private_keys_held);
    EXPECT_FALSE((*mine)->verified);
    auto made = bootstrap(*second);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind, ErrorKind::invalid_input);
    // The error alone would not show that nothing was uploaded, so the published master key is
    // also compared with the snapshot from before the attempt.
    EXPECT_EQ(published(alice_id).master_key, before.master_key);

    // Replacing it takes the password, as a stolen access token alone must not do it.
    auto other = CrossSigningKey::generate();
    ASSERT_TRUE(other);
    json upload = {{"master_key", other->key_object(alice_id, CrossSigningUsage::master)}};
    for (const auto usage : {CrossSigningUsage::self_signing, CrossSigningUsage::user_signing}) {
        auto sub = CrossSigningKey::generate();
        ASSERT_TRUE(sub);
        upload[std::string(usage_name(usage)) + "_key"] =
            *other->sign_json(sub->key_object(alice_id, usage), alice_id);
    }
    // The first try goes without "auth" on purpose. It must fail and change nothing, and its error
    // carries the session that the second try has to name.
    auto asked = run_awaitable(
        clients.io,
        session_call(*second, device_signing_upload_request(upload, std::chrono::seconds(5))));
    ASSERT_FALSE(asked);
    ASSERT_TRUE(needs_user_interactive_auth(asked.error()));
    EXPECT_EQ(published(alice_id).master_key, before.master_key);
    // The same upload is sent again with the password added. The session ties it to the challenge
    // just received, so this part cannot be built before the first request has failed.
    upload["auth"] = {{"type", "m.login.password"},
                      {"identifier", {{"type", "m.id.user"}, {"user", alice_id}}},
                      {"password", "alice password"},
                      {"session", asked.error().auth_challenge->session}};
    auto replaced = run_awaitable(
        clients.io,
        session_call(*second, device_signing_upload_request(upload, std::chrono::seconds(5))));
    ASSERT_TRUE(replaced) << replaced.error().detail;
    EXPECT_EQ(testing::cross_signing_public_key(*published(alice_id).master_key),
              other->public_key());
}

TEST_F(CrossSigningIt, PrivateKeysCarriedToASecondDeviceVouchForBothDevices) {
    auto first = alice();
    ASSERT_TRUE(bootstrap(*first).has_value()) << bootstrap(*first).error().detail;
    auto secrets = export_cross_signing_secrets(*first);
    ASSERT_TRUE(secrets && *secrets);

    // Fresh from its sign-in, as recovery finds it: its own keys are not on the server yet.
    auto second = alice();
    auto status = cross_signing_status(*second);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->has_master);

    // A key that is not the published one is refused and nothing is kept.
    CrossSigningSecrets wrong{SecretBuffer::copy_of((*secrets)->self_signing.view()),
                              SecretBuffer(), SecretBuffer()};
    // `wrong` carries the self-signing seed in the master key's place. It is a well-formed seed,
    // so decoding accepts it and the refusal comes from the comparison with the published key.
    // Hence the kind is signature and not the invalid_input that malformed text gets.
    auto refused = run_awaitable(clients.io, import_cross_signing_secrets(*second, wrong));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::signature);
    EXPECT_FALSE(cross_signing_status(*second)->has_master);

    auto imported = run_awaitable(clients.io, import_cross_signing_secrets(*second, **secrets));
    ASSERT_TRUE(imported) << imported.error().detail;
    EXPECT_TRUE(cross_signing_status(*second)->has_all());
    auto mine = identity(*second, alice_id);
    ASSERT_TRUE(mine && *mine);
    EXPECT_TRUE((*mine)->private_keys_held);

    auto verified = device_cross_signed(*second, own_device(*first));
    ASSERT_TRUE(verified);
    EXPECT_TRUE(*verified) << "signed by the self-signing key the second device now holds";
    // Holding the self-signing key now, the second device vouches for itself: the first one
    // counts it as verified once it reads the account's keys again.
    EXPECT_TRUE(*device_cross_signed(*second, own_device(*second)));
    ASSERT_TRUE(identity(*first, alice_id));
    auto vouched_for = device_cross_signed(*first, own_device(*second));
    ASSERT_TRUE(vouched_for);
    EXPECT_TRUE(*vouched_for);
}

TEST_F(CrossSigningIt, AnotherUsersIdentityCountsOnceOurUserSigningKeySignedIt) {
    auto a = alice();
    auto b = bob();
    ASSERT_TRUE(bootstrap(*a).has_value()) << bootstrap(*a).error().detail;
    ASSERT_TRUE(bootstrap(*b).has_value()) << bootstrap(*b).error().detail;
    auto theirs = identity(*b, alice_id);
    ASSERT_TRUE(theirs && *theirs);
    EXPECT_FALSE((*theirs)->verified);
    EXPECT_FALSE((*theirs)->user_signing_key) << "a user-signing key is only its owner's";
    // Alice's device already carries her self-signing key's signature, yet bob does not count it.
    // The chain runs from the device to her self-signing key, to her master key, to bob's
    // user-signing key, and the last link is still absent.
    EXPECT_FALSE(*device_cross_signed(*b, own_device(*a)));

    ASSERT_TRUE(run_awaitable(
        clients.io, verify_identity(*b, *UserId::parse(alice_id), (*theirs)->master_key)));
    // Served back: alice's master key now carries bob's signature, which bob's next reading
    // checks against his own user-signing key.
    EXPECT_TRUE(published(alice_id).master_signatures.contains(bob_id));
    auto again = identity(*b, alice_id);
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE((*again)->verified);
    // The same question as before the verification, now with the other answer. Bob signed only
    // alice's master key, not her device, so one signature is enough for the devices she has
    // signed herself.
    EXPECT_TRUE(*device_cross_signed(*b, own_device(*a)));
}

TEST_F(CrossSigningIt, ForgedSignaturesAreRefusedByServerAndClient) {
    auto a = alice();
    auto b = bob();
    ASSERT_TRUE(bootstrap(*a).has_value()) << bootstrap(*a).error().detail;
    ASSERT_TRUE(bootstrap(*b).has_value()) << bootstrap(*b).error().detail;
    // A genuine verification comes first, so that there is a valid signature on the server and a
    // trusted identity at bob's client for the forgeries below to damage.
    auto theirs = identity(*b, alice_id);
    ASSERT_TRUE(theirs && *theirs);
    ASSERT_TRUE(run_awaitable(
        clients.io, verify_identity(*b, *UserId::parse(alice_id), (*theirs)->master_key)));

    // The server refuses a signature that does not verify.
    const auto bobs = identity(*b, bob_id);
    ASSERT_TRUE(bobs && *bobs && (*bobs)->user_signing_key);
    // The forged upload is the real master key object with only its signatures exchanged, filed
    // under bob's real user-signing key. The server therefore knows the signer and the object, and
    // has to check the signature itself to refuse it.
    json master = *published(alice_id).master_key;
    master["signatures"] = json::object();
    master["signatures"][bob_id]["ed25519:" + *(*bobs)->user_signing_key] =
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    json upload;
    // The upload is keyed by user ID and then, for a master key, by its public key.
    upload[alice_id][(*theirs)->master_key] = master;
    const auto signatures_before = published(alice_id).master_signatures;
    auto refused = run_awaitable(clients.io, upload_signatures(*b, upload));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::signature);
    // Bob's genuine signature is in the snapshot, so equality shows that the bad one was neither
    // added nor put in its place.
    EXPECT_EQ(published(alice_id).master_signatures, signatures_before);

    // A server that serves a self-signing key its master key never signed is not believed, and
    // what was known of the identity stays.
    clients.server.with_state([&](HomeserverState& state) {
        // `key` must be a reference into the server's state. With a copy the server would go on
        // serving the signed key and the query below would succeed.
        auto& key = *testing::user_data(state, alice_id).cross_signing.self_signing_key;
        key["signatures"] = json::object();
    });
    auto forged = identity(*b, alice_id);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().kind, ErrorKind::signature);
    auto still = device_cross_signed(*b, own_device(*a));
    ASSERT_TRUE(still);
    EXPECT_TRUE(*still);
}

} // namespace
} // namespace pomeli::mx
