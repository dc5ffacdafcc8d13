// Our verification machine against a scripted other device that speaks the protocol by hand
// through the fixture homeserver: it is verified only when its MACs cover the very key the
// verification began with, and an ephemeral key other than the one it committed to ends the
// verification before any number is shown.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/cross_signing.hpp"
#include "matrix-client/src/crypto/cross_signing_keys.hpp"
#include "matrix-client/src/crypto/device_trust.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/crypto/sas.hpp"
#include "matrix-client/src/crypto/verification_machine.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "matrix-client/tests/support/fixture_client.hpp"
#include "matrix-client/tests/support/synced_client.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::run_awaitable;

// Runs our client against devices scripted by hand, so that wrong or stray verification messages
// can be sent on purpose. They travel as to-device events: a scripted device sends one, round()
// lets our client sync and answer, and fetch() collects the answers in an Inbox. The helpers share
// the current flow ID, so flow must be set before fake_send(), info() or mac_info() is used. The
// tests cover whole verifications, messages for unknown transactions, and requests with odd time
// stamps.
constexpr auto fake_device = "FAKEDEV";

class VerificationChecksIt : public ::testing::Test {
  protected:
    // The scripted device comes first because our client needs its user ID: the two are devices of
    // one account. The first round gives our client a sync and its crypto work before a test
    // begins.
    VerificationChecksIt() : fake(server, "anna", fake_device) {
        user = fake.user_id();
        ours = std::make_unique<testing::SyncedClient>(server, io, pool, dir.path(), user,
                                                       "password of anna");
        round();
        // The keys the verification is about: the scripted device has no Olm account, so its
        // identity key is any key-sized text of its own, set by each case.
        fake_keys = DeviceKeys{.user_id = user,
                               .device_id = fake_device,
                               .curve25519 = "",
                               .ed25519 = "",
                               .algorithms = {},
                               .display_name = std::nullopt,
                               .signature_verified = true};
    }
    ~VerificationChecksIt() override {
        ours.reset();
        pool.join();
    }

    // One turn of our client: receive, process the crypto work, then give what is left on the
    // io_context time to run. An answer may need several turns, so callers repeat it.
    void round() {
        ours->sync();
        // The connection is a parameter and not a capture, because a coroutine keeps its
        // parameters while captures live in the lambda object.
        auto outgoing = [](SlidingSyncConnection& connection) -> boost::asio::awaitable<bool> {
            co_await connection.process_crypto();
            co_return true;
        };
        run_awaitable(io, outgoing(*ours->connection));
        // The condition is never true, so the context runs for the full 30 ms.
        testing::run_until(
            io, [] { return false; }, std::chrono::steady_clock::now() + 30ms);
    }

    // What reached one scripted device over to-device, and where its sync stands.
    struct Inbox {
        std::optional<std::string> pos;
        // Separate from pos: sending this token back tells the server that the to-device events
        // before it have arrived.
        std::optional<std::string> since;
        std::vector<json> events;
    };

    void fetch(testing::UserClient& device, Inbox& box) {
        json body = {{"lists", json::object()},
                     {"extensions", {{"to_device", {{"enabled", true}}}}}};
        if (box.since)
            body["extensions"]["to_device"]["since"] = *box.since;
        const auto reply = device.sync(body, box.pos);
        const auto answer = reply.json_body();
        EXPECT_EQ(reply.status, 200) << reply.body;
        if (answer.contains("pos"))
            box.pos = answer["pos"].get<std::string>();
        // If the answer lacks the extension, the null default fails the check below, and the old
        // token stays in use for the next fetch.
        const auto to_device = answer.value("/extensions/to_device"_json_pointer, json());
        if (to_device.is_object()) {
            box.since = to_device["next_batch"].get<std::string>();
            for (const auto& event : to_device["events"])
                box.events.push_back(event);
        }
    }

    // The next verification message that reached the scripted device, after our rounds.
    json fake_next(const std::string& type) {
        // Searches the inbox before spending a round, so a message that is already there is found
        // at once. Messages of other types stay for later calls, while the one returned is
        // removed, so a later case cannot take it for its own. After 40 tries the test is marked
        // as failed.
        for (int i = 0; i < 40; ++i) {
            fetch(fake, fake_inbox);
            auto& inbox = fake_inbox.events;
            for (auto it = inbox.begin(); it != inbox.end(); ++it)
                if ((*it)["type"] == "m.key.verification." + type) {
                    json content = (*it)["content"];
                    inbox.erase(it);
                    return content;
                }
            round();
        }
        ADD_FAILURE() << "no " << type << " came";
        return json::object();
    }

    void fake_send(const std::string& type, json content) {
        // Puts the current flow into the message, so callers give just the fields of its type. The
        // counter in the path keeps the server from taking the message for a retry.
        content["transaction_id"] = flow;
        const json body = {{"messages", {{user, {{ours->client->session()->device_id, content}}}}}};
        const auto reply = fake.put("/_matrix/client/v3/sendToDevice/m.key.verification." + type +
                                        "/fake" + std::to_string(++txn),
                                    body);
        EXPECT_EQ(reply.status, 200) << reply.body;
    }

    VerificationInfo info() { return ours->client->verification()->find(user, flow).value(); }

    // Checks before each round, so a condition already met costs none, and once more at the end,
    // so the last round counts too. The predicate runs again after success and must bear
    // repeating.
    bool until(const std::function<bool()>& done) {
        for (int i = 0; i < 40 && !done(); ++i)
            round();
        return done();
    }

    // The side that makes the MAC comes first and the receiver second, so a MAC made in one
    // direction does not pass in the other. The key ID is bound in too; "KEY_IDS" takes its place
    // for the MAC over the list of IDs.
    std::string mac_info(bool from_fake, const std::string& key_id) const {
        const auto& our_device = ours->client->session()->device_id;
        return from_fake ? sas_mac_info(user, fake_device, user, our_device, flow, key_id)
                         : sas_mac_info(user, our_device, user, fake_device, flow, key_id);
    }

    testing::FixtureHomeserver server;
    testing::UserClient fake;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir dir;
    std::string user;
    std::unique_ptr<testing::SyncedClient> ours;
    DeviceKeys fake_keys;
    std::string flow;
    Inbox fake_inbox;
    int txn = 0;
};

// Goes through the SAS exchange once per case, with one step falsified in some of them. Our side
// sends the request and the start, so the scripted device is the one that accepts, commits to a
// key and reveals it after ours. A case that expects a cancel must also leave the device
// untrusted.
TEST_F(VerificationChecksIt, TheOtherDeviceIsVerifiedOnlyByMACsOfItsOwnKey) {
    // The account's identity, its private keys on the scripted device: ours only reads it.
    auto master = CrossSigningKey::generate();
    auto self_signing = CrossSigningKey::generate();
    auto user_signing = CrossSigningKey::generate();
    ASSERT_TRUE(master && self_signing && user_signing);
    const auto signed_by_master = [&](const CrossSigningKey& key, CrossSigningUsage usage) {
        return *master->sign_json(key.key_object(user, usage), user);
    };
    const auto uploaded = fake.post(
        "/_matrix/client/v3/keys/device_signing/upload",
        {{"master_key", master->key_object(user, CrossSigningUsage::master)},
         {"self_signing_key", signed_by_master(*self_signing, CrossSigningUsage::self_signing)},
         {"user_signing_key", signed_by_master(*user_signing, CrossSigningUsage::user_signing)}});
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    ASSERT_TRUE(run_awaitable(io, ours->client->crypto()->refresh_device_lists({user})));
    // Queries anew on each call, so that until() can wait on it. A failed or empty query is
    // recorded as a failure and counts as not trusted.
    const auto identity_trusted = [&] {
        auto identity = run_awaitable(io, query_identity(*ours->client, *UserId::parse(user)));
        EXPECT_TRUE(identity && *identity);
        return identity && *identity && (*identity)->verified;
    };
    ASSERT_FALSE(identity_trusted());

    enum class MasterMac : std::uint8_t { none, right, of_another_key };
    // The flags falsify one thing each: the key committed to, the key under the device's MAC, or
    // the list of key IDs. An empty want_cancel means the verification must succeed.
    struct Case {
        std::string name;
        bool commit_to_another_key;
        bool mac_another_key;
        bool list_another_key;
        MasterMac master_mac;
        std::optional<std::string> want_cancel;
    };
    // The case that makes the identity trusted comes last, because that trust stays and the
    // earlier cases check that it is absent.
    const Case cases[] = {
        {"right MACs", false, false, false, MasterMac::none, std::nullopt},
        {"a MAC of another key", false, true, false, MasterMac::none, "m.key_mismatch"},
        {"a key list naming a key it has no MAC for", false, false, true, MasterMac::none,
         "m.key_mismatch"},
        {"an ephemeral key it did not commit to", true, false, false, MasterMac::none,
         "m.mismatched_commitment"},
        {"a master key MAC of another key", false, false, false, MasterMac::of_another_key,
         "m.key_mismatch"},
        {"right MACs with the master key", false, false, false, MasterMac::right, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new identity key each time: trust belongs to a key, and the first case's stays.
        auto identity = SasKeys::create();
        // Serves as a source of key-sized text; its private half is not used.
        ASSERT_TRUE(identity);
        fake_keys.ed25519 = identity->public_key();
        auto requested = run_awaitable(io, ours->client->verification()->request(fake_keys));
        ASSERT_TRUE(requested);
        flow = *requested;
        EXPECT_EQ(fake_next("request")["from_device"], ours->client->session()->device_id);
        fake_send("ready", {{"from_device", fake_device}, {"methods", {"m.sas.v1"}}});
        ASSERT_TRUE(until([&] { return info().request == RequestPhase::ready; }));
        ASSERT_TRUE(run_awaitable(io, ours->client->verification()->start_sas(user, flow)));

        // Kept whole, because the commitment covers this message as well as the key.
        const json start = fake_next("start");
        auto keys = SasKeys::create();
        auto decoy = SasKeys::create();
        ASSERT_TRUE(keys && decoy);
        // In the false case the commitment is made for the decoy, while the key revealed later is
        // still the one in keys.
        const auto committed = c.commit_to_another_key ? decoy->public_key() : keys->public_key();
        fake_send("accept", {{"method", "m.sas.v1"},
                             {"key_agreement_protocol", "curve25519-hkdf-sha256"},
                             {"hash", "sha256"},
                             {"message_authentication_code", "hkdf-hmac-sha256.v2"},
                             {"short_authentication_string", {"decimal"}},
                             {"commitment", *sas_commitment(committed, start)}});
        // The accepting side reveals its key after seeing the starter's. Its earlier commitment is
        // what stops it from choosing a key to suit ours.
        const std::string our_key = fake_next("key")["key"];
        ASSERT_TRUE(keys->set_their_key(our_key));
        fake_send("key", {{"key", keys->public_key()}});
        if (c.commit_to_another_key) {
            ASSERT_TRUE(until([&] { return info().request == RequestPhase::cancelled; }));
            EXPECT_EQ(info().cancel_code, c.want_cancel);
            // Zeros mean that nothing was derived: a SAS decimal is a 13-bit number plus 1000, so
            // real ones run from 1000 to 9191.
            EXPECT_EQ(info().decimals, (std::array<std::uint16_t, 3>{})) << "no numbers shown";
            EXPECT_EQ(fake_next("cancel")["code"], *c.want_cancel);
            continue;
        }
        ASSERT_TRUE(until([&] { return info().sas == SasPhase::keys_exchanged; }));
        const auto& our_device = ours->client->session()->device_id;
        // The side that sent the start goes first, then the one that accepted; both must use the
        // same order to get the same numbers.
        const auto numbers = keys->decimals({user, our_device, our_key},
                                            {user, fake_device, keys->public_key()}, flow);
        EXPECT_EQ(info().decimals, *numbers);

        ASSERT_TRUE(run_awaitable(io, ours->client->verification()->confirm(user, flow)));
        const json our_mac = fake_next("mac");
        const std::string our_key_id = "ed25519:" + our_device;
        EXPECT_EQ(our_mac["mac"][our_key_id],
                  *keys->mac(ours->client->crypto()->ed25519_key(), mac_info(false, our_key_id)));
        // The list is a single ID without a comma, so our device vouches for its own key and no
        // other.
        EXPECT_EQ(our_mac["keys"], *keys->mac(our_key_id, mac_info(false, "KEY_IDS")));

        const std::string key_id = std::string("ed25519:") + fake_device;
        const auto maced = c.mac_another_key ? decoy->public_key() : fake_keys.ed25519;
        json macs = {{key_id, *keys->mac(maced, mac_info(true, key_id))}};
        std::string listed = key_id;
        if (c.master_mac != MasterMac::none) {
            const std::string master_id = "ed25519:" + master->public_key();
            const auto& master_maced =
                c.master_mac == MasterMac::right ? master->public_key() : decoy->public_key();
            macs[master_id] = *keys->mac(master_maced, mac_info(true, master_id));
            // The IDs are MACed as a sorted list joined by a comma. A master key beginning with
            // "A" goes before "ed25519:FAKEDEV", one beginning with "x" after it.
            listed = std::min(key_id, master_id) + "," + std::max(key_id, master_id);
        }
        // The extra ID goes into the list but gets no entry in macs, so the two no longer name the
        // same keys.
        if (c.list_another_key)
            listed += ",ed25519:EXTRA";
        fake_send("mac", {{"mac", macs}, {"keys", *keys->mac(listed, mac_info(true, "KEY_IDS"))}});
        // Sent even where our side should cancel, so that the outcome rests on the MACs and not on
        // a message held back.
        fake_send("done", json::object());
        ASSERT_TRUE(until([&] {
            const auto now = info().request;
            return now == RequestPhase::done || now == RequestPhase::cancelled;
        }));
        EXPECT_EQ(info().cancel_code, c.want_cancel);
        auto trusted = device_trusted(*ours->client, fake_keys);
        ASSERT_TRUE(trusted);
        EXPECT_EQ(*trusted, !c.want_cancel);
        // Trust in the identity is kept after the done goes out.
        if (c.master_mac == MasterMac::right)
            EXPECT_TRUE(until(identity_trusted));
        else
            EXPECT_FALSE(identity_trusted());
        // Also takes the closing message out of the inbox, so that the next case does not find it
        // there.
        if (c.want_cancel)
            EXPECT_EQ(fake_next("cancel")["code"], *c.want_cancel);
        else
            EXPECT_TRUE(fake_next("done").is_object());
    }
}

TEST_F(VerificationChecksIt, AMessageForAnUnknownTransactionIsAnsweredWithACancel) {
    testing::UserClient stranger(server, "bruno", "BRUNODEV");
    Inbox stranger_inbox;
    const auto& our_device = ours->client->session()->device_id;
    struct Case {
        const char* name;
        bool from_stranger; // else from another device of our own account
        std::string type;
        std::string txn;
        std::optional<std::string> from_device;
        bool answered;
    };
    // For messages from our own account the device named decides: a ready naming our device is an
    // echo, one naming FAKEDEV is not, and a MAC names none, so it gets no answer.
    const Case cases[] = {
        {"a cancel is never answered", true, "cancel", "s-cancel", std::nullopt, false},
        {"a start may begin a verification", true, "start", "s-start", "BRUNODEV", false},
        {"a key from another user, to all its devices", true, "key", "s-key", std::nullopt, true},
        {"a ready from another user, to its device", true, "ready", "s-ready", "BRUNODEV", true},
        {"our own MAC may be our echo", false, "mac", "o-mac", std::nullopt, false},
        {"our own ready is our echo", false, "ready", "o-echo", our_device, false},
        {"a ready from another device of ours", false, "ready", "o-ready", fake_device, true},
    };
    for (const auto& c : cases) {
        json content = {{"transaction_id", c.txn}};
        if (c.from_device)
            content["from_device"] = *c.from_device;
        auto& sender = c.from_stranger ? stranger : fake;
        const json body = {{"messages", {{user, {{our_device, content}}}}}};
        const auto reply = sender.put("/_matrix/client/v3/sendToDevice/m.key.verification." +
                                          c.type + "/stray" + std::to_string(++txn),
                                      body);
        ASSERT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    }

    // Answers go out in the order the messages came, so the cancels each side sees, in order,
    // are exactly those of its answered cases.
    const auto cancels = [](const Inbox& box) {
        std::vector<std::string> txns;
        for (const auto& event : box.events)
            if (event["type"] == "m.key.verification.cancel") {
                EXPECT_EQ(event["content"]["code"], "m.unknown_transaction");
                txns.push_back(event["content"].value("transaction_id", ""));
            }
        return txns;
    };
    const auto expected = [&](bool from_stranger) {
        std::vector<std::string> txns;
        for (const auto& c : cases)
            if (c.answered && c.from_stranger == from_stranger)
                txns.push_back(c.txn);
        return txns;
    };
    for (int i = 0; i < 40 && (cancels(stranger_inbox).size() < expected(true).size() ||
                               cancels(fake_inbox).size() < expected(false).size());
         ++i) {
        round();
        fetch(stranger, stranger_inbox);
        fetch(fake, fake_inbox);
    }
    // One more turn after enough cancels have come, so that one too many would still show in the
    // comparison.
    round();
    fetch(stranger, stranger_inbox);
    fetch(fake, fake_inbox);
    EXPECT_EQ(cancels(stranger_inbox), expected(true));
    EXPECT_EQ(cancels(fake_inbox), expected(false));
    // This covers the start as well, which gets no cancel and yet must leave no flow behind.
    EXPECT_TRUE(ours->client->verification()->list().empty()) << "no flow made by a stray";
}

// A request's time stamp is the sender's to choose: one that is no integer of milliseconds in
// range is dropped, and none of them upsets the age check.
TEST_F(VerificationChecksIt, ARequestWhoseTimeStampIsNoIntegerInRangeIsDropped) {
    testing::UserClient stranger(server, "bruno", "BRUNODEV");
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    struct Case {
        std::string txn;
        json timestamp;
    };
    // Subtracting the least int64 from now would overflow, the greatest uint64 does not fit a
    // signed 64-bit integer, and 1e300 fits neither type. Adding 0.5 to now keeps the value
    // plausible but makes it no integer.
    const Case cases[] = {
        {"least-int64", std::numeric_limits<std::int64_t>::min()},
        {"greatest-uint64", std::numeric_limits<std::uint64_t>::max()},
        {"huge-float", 1e300},
        {"minus-huge-float", -1e300},
        {"float-now", static_cast<double>(now) + 0.5},
        {"text-now", std::to_string(now)},
        {"null", nullptr},
        // Last, so that once it is listed every message before it was read.
        {"now", now},
    };
    const auto& our_device = ours->client->session()->device_id;
    for (const auto& c : cases) {
        // The other fields are those of a good request, the same in each case, so what decides
        // between listed and dropped is the time stamp.
        const json content = {{"transaction_id", c.txn},
                              {"from_device", "BRUNODEV"},
                              {"methods", {"m.sas.v1"}},
                              {"timestamp", c.timestamp}};
        const json body = {{"messages", {{user, {{our_device, content}}}}}};
        const auto reply = stranger.put(
            "/_matrix/client/v3/sendToDevice/m.key.verification.request/r-" + c.txn, body);
        ASSERT_EQ(reply.status, 200) << c.txn << ": " << reply.body;
    }
    // Should a bad request be listed before the good one, this wait ends early and the comparison
    // below fails on it.
    ASSERT_TRUE(until([&] { return !ours->client->verification()->list().empty(); }));
    std::vector<std::string> listed;
    for (const auto& flow : ours->client->verification()->list())
        listed.push_back(flow.flow_id);
    EXPECT_EQ(listed, std::vector<std::string>{"now"});
}

} // namespace
} // namespace pomeli::mx
