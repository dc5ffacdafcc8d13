// SAS verification between our device and the independent peer (testing/e2ee-peer), two devices
// of one user through the fixture homeserver: whichever side asks and whichever starts SAS, both
// show the same three numbers and, once both confirm, each counts the other as verified.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/cross_signing.hpp"
#include "matrix-client/src/crypto/device_trust.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/crypto/verification_machine.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "matrix-client/tests/support/synced_client.hpp"

#include "testing/e2ee_peer.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::run_awaitable;

// The peer's request phases.
constexpr int peer_requested = 1;
constexpr int peer_ready = 2;
constexpr int peer_done = 4;

// One device of ours, run in this process, and one of the peer, driven by JSON operations through
// `call`. Nothing here syncs in the background: our side takes in what the peer sent only while a
// test runs `round`, directly or through `until`.
class VerificationPeerIt : public ::testing::Test {
  protected:
    // The peer signs in first because its reply gives the user ID that our client then signs in
    // with, which makes the two devices of one account. The device query comes last: our keys have
    // to be on the homeserver before the peer can read them.
    VerificationPeerIt() {
        const auto signed_in = peer.sign_in(server, "anna");
        user = signed_in["user_id"];
        peer_device = signed_in["device_id"];
        ours = std::make_unique<testing::SyncedClient>(server, io, pool, dir.path(), user,
                                                       "password of anna");
        round();
        round();
        // The peer takes a request only from a device whose keys it has.
        peer.call({{"op", "devices"}, {"user", user}});
    }
    // The client goes before the join, so that it is gone when `join` waits for the work left in
    // the pool. The default member order would destroy it too late for that, after this body.
    ~VerificationPeerIt() override {
        ours.reset();
        pool.join();
    }

    // One sync of ours, what our crypto machine has to send, and the answers our verification
    // machine makes to what came.
    void round() {
        ours->sync();
        // The connection is a parameter and not a capture: a coroutine keeps its parameters in its
        // own frame, while captures stay in the lambda object.
        auto outgoing = [](SlidingSyncConnection& connection) -> boost::asio::awaitable<bool> {
            co_await connection.process_crypto();
            co_return true;
        };
        run_awaitable(io, outgoing(*ours->connection));
        // The predicate never holds, so this runs `io` for the full 30 ms and lets handlers that
        // nobody awaits do their work. A wait of 40 rounds that fails therefore takes at least 40
        // × 30 ms = 1.2 s.
        testing::run_until(
            io, [] { return false; }, std::chrono::steady_clock::now() + 30ms);
    }

    // Syncs both sides until `done` holds of the peer's reading of the flow.
    json until(const std::string& flow, const std::function<bool(const json&)>& done) {
        json state;
        // A round comes before each reading, so even a condition that already holds costs one
        // sync. When the bound runs out the failure is recorded but not fatal: the caller gets the
        // last state and goes on, so it must check whatever it reads from it.
        for (int i = 0; i < 40; ++i) {
            round();
            state = peer.call({{"op", "verification"}, {"user", user}, {"flow_id", flow}});
            if (done(state))
                return state;
        }
        ADD_FAILURE() << "the peer's verification stayed at " << state.dump();
        return state;
    }

    VerificationMachine& machine() { return *ours->client->verification(); }
    // For a flow that must exist already: an unknown one records a failure and gives a default
    // `VerificationInfo`. Loops that wait for a flow to appear call `machine().find` instead, or
    // each early round would count as a failure.
    VerificationInfo info(const std::string& flow) {
        auto found = machine().find(user, flow);
        EXPECT_TRUE(found);
        return found.value_or(VerificationInfo{});
    }

    // Moves only the peer's side. Our machine learns of the step in a later round, so callers wait
    // after it before they check our state.
    json step(const std::string& flow, const std::string& name) {
        return peer.call(
            {{"op", "verify_step"}, {"user", user}, {"flow_id", flow}, {"step", name}});
    }

    // Looks the peer's device up in what our crypto machine has stored, without asking the
    // homeserver; the rounds in the constructor are what bring the keys in. An unknown device
    // records a failure and gives empty keys.
    DeviceKeys peer_keys() {
        auto devices = ours->client->crypto()->devices_of(user);
        EXPECT_TRUE(devices);
        for (const auto& d : *devices)
            if (d.device_id == peer_device)
                return d;
        ADD_FAILURE() << "the peer's device is not known";
        return {};
    }

    testing::E2eePeer peer;
    testing::FixtureHomeserver server;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir dir;
    std::string user;
    std::string peer_device;
    // Declared last, and so destroyed before the server, `io`, the pool and the directory that it
    // was built on.
    std::unique_ptr<testing::SyncedClient> ours;
};

// The cases run one after another on the same two devices, each with a flow of its own. A failed
// `ASSERT` leaves the whole test body, so the cases after it do not run.
TEST_F(VerificationPeerIt, BothSidesShowTheSameNumbersAndTrustEachOther) {
    struct Case {
        std::string name;
        bool we_ask;
        bool we_start_sas;
    };
    const Case cases[] = {
        {"we ask and start SAS", true, true},
        {"the peer asks and starts SAS", false, false},
        {"we ask and the peer starts SAS", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string flow;
        if (c.we_ask) {
            auto requested = run_awaitable(io, machine().request(peer_keys()));
            ASSERT_TRUE(requested) << requested.error().detail;
            flow = *requested;
            until(flow, [](const json& s) { return s["phase"] == peer_requested; });
            step(flow, "accept");
            // `until` always polls the peer, so a wait on our state alone has its own loop with
            // the same bound of 40 rounds. The loop ends silently when the bound is reached; the
            // assertion after it is what reports that.
            for (int i = 0; i < 40 && info(flow).request != RequestPhase::ready; ++i)
                round();
            ASSERT_EQ(info(flow).request, RequestPhase::ready);
        } else {
            flow = peer.call({{"op", "verify_request"},
                              {"user", user},
                              {"device", ours->client->session()->device_id}})["flow_id"];
            // The peer has the flow ID at once, but our machine knows the flow only after a sync
            // has brought the request.
            for (int i = 0; i < 40 && !machine().find(user, flow); ++i)
                round();
            ASSERT_TRUE(machine().find(user, flow));
            EXPECT_EQ(info(flow).request, RequestPhase::requested);
            ASSERT_TRUE(run_awaitable(io, machine().accept_request(user, flow)));
            until(flow, [](const json& s) { return s["phase"] == peer_ready; });
        }

        // The side that did not start SAS has to accept it, so each branch waits until the start
        // has reached the other side before that side accepts.
        if (c.we_start_sas) {
            ASSERT_TRUE(run_awaitable(io, machine().start_sas(user, flow)));
            until(flow, [](const json& s) { return s.contains("sas"); });
            step(flow, "accept_sas");
        } else {
            step(flow, "start_sas");
            for (int i = 0; i < 40 && info(flow).sas != SasPhase::started; ++i)
                round();
            ASSERT_EQ(info(flow).sas, SasPhase::started);
            ASSERT_TRUE(run_awaitable(io, machine().accept_sas(user, flow)));
        }
        // Waits for both sides, as either may have its numbers first. The order of the tests
        // matters: `s` is const, and indexing a const json by a key it lacks is not allowed, so
        // `contains` has to come first.
        const auto shown = until(flow, [&](const json& s) {
            return s.contains("sas") && s["sas"]["decimals"].is_array() &&
                   info(flow).sas == SasPhase::keys_exchanged;
        });
        ASSERT_TRUE(shown["sas"]["decimals"].is_array());
        // Three 16-bit values, to compare directly with our `decimals`. The conversion throws if
        // the peer gives fewer than three.
        const auto theirs = shown["sas"]["decimals"].get<std::array<std::uint16_t, 3>>();
        EXPECT_EQ(info(flow).decimals, theirs);

        ASSERT_TRUE(run_awaitable(io, machine().confirm(user, flow)));
        step(flow, "confirm");
        // The peer forgets a verification once it is done.
        until(flow, [&](const json& s) {
            // The peer is read once a round, so it can finish and forget the flow between two
            // readings; then `done` is never seen and the phase is null. Null alone would not
            // prove success, hence the check of our own phase here and of the peer's verdict
            // below.
            return (s["phase"] == peer_done || s["phase"].is_null()) &&
                   info(flow).request == RequestPhase::done;
        });
        EXPECT_EQ(info(flow).request, RequestPhase::done);
        // Two layers: the outer value tells whether the lookup worked, the inner one whether the
        // device is trusted. The outer one is asserted before it is dereferenced.
        auto trusted = device_trusted(*ours->client, peer_keys());
        ASSERT_TRUE(trusted);
        EXPECT_TRUE(*trusted);
        // Each side keeps its own trust, so the peer is asked separately about our device.
        const auto peer_trust = peer.call({{"op", "device_verified"},
                                           {"user", user},
                                           {"device", ours->client->session()->device_id}});
        EXPECT_TRUE(peer_trust["verified"].get<bool>()) << peer_trust.dump();
    }
}

// With the account's cross-signing keys on one of the two devices, the verification tells the
// other of the master key too: afterwards each side trusts the account's identity, and so
// counts the other device as cross-signed, not only as verified by hand.
TEST_F(VerificationPeerIt, AfterSasBothSidesTrustTheAccountsIdentity) {
    struct Case {
        std::string name;
        bool keys_here; // else on the peer's device
    };
    const Case cases[] = {
        {"the keys are on our device", true},
        {"the keys are on the peer's device", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer and client for each case, beside the fixture's own pair, which stays idle.
        // They share the fixture's homeserver, `io` and pool. `other_dir` is declared before
        // `here`, so the client is gone before its directory.
        testing::E2eePeer other;
        testing::TempDir other_dir;
        // Each case on an account of its own, so the first one's trust does not carry over.
        const auto signed_in = other.sign_in(server, c.keys_here ? "beppe" : "carla");
        const std::string account = signed_in["user_id"];
        const std::string other_device = signed_in["device_id"];
        testing::SyncedClient here(server, io, pool, other_dir.path(), account,
                                   "password of " + std::string(c.keys_here ? "beppe" : "carla"));
        // The same steps as `round`, which is tied to the fixture's own client and cannot drive
        // this one.
        const auto sync_here = [&] {
            here.sync();
            auto outgoing = [](SlidingSyncConnection& connection) -> boost::asio::awaitable<bool> {
                co_await connection.process_crypto();
                co_return true;
            };
            run_awaitable(io, outgoing(*here.connection));
            testing::run_until(
                io, [] { return false; }, std::chrono::steady_clock::now() + 30ms);
        };
        sync_here();
        if (c.keys_here) {
            auto made = run_awaitable(io, bootstrap_cross_signing(*here.client));
            ASSERT_TRUE(made) << made.error().detail;
        } else {
            other.call({{"op", "bootstrap_cross_signing"}});
        }
        // Each side reads the account's identity and the other device's keys.
        ASSERT_TRUE(run_awaitable(io, here.client->crypto()->refresh_device_lists({account})));
        other.call({{"op", "devices"}, {"user", account}});

        // Hides the fixture's `machine()` for the rest of the loop body, so the calls below go to
        // this case's client.
        auto& machine = *here.client->verification();
        const auto other_keys = [&] {
            auto devices = here.client->crypto()->devices_of(account);
            EXPECT_TRUE(devices);
            auto found = std::ranges::find(*devices, other_device, &DeviceKeys::device_id);
            EXPECT_NE(found, devices->end());
            return found == devices->end() ? DeviceKeys{} : *found;
        };
        const auto peer_state = [&](const std::string& flow) {
            return other.call({{"op", "verification"}, {"user", account}, {"flow_id", flow}});
        };
        // Unlike `until`, it reports a timeout by returning false, so each wait is wrapped in
        // `ASSERT_TRUE`. Only the peer's state is passed to `done`; conditions on our side are
        // read inside the lambda.
        const auto until_both = [&](const std::string& flow,
                                    const std::function<bool(const json&)>& done) {
            for (int i = 0; i < 40; ++i) {
                sync_here();
                if (done(peer_state(flow)))
                    return true;
            }
            return false;
        };
        // An unknown flow counts as cancelled, so that a wait for `ready` or `done` cannot be met
        // by a flow our machine does not have.
        const auto phase = [&](const std::string& flow) {
            auto found = machine.find(account, flow);
            return found ? found->request : RequestPhase::cancelled;
        };
        // Our side asks and starts SAS in both cases; they differ only in which device holds the
        // cross-signing keys.
        auto requested = run_awaitable(io, machine.request(other_keys()));
        ASSERT_TRUE(requested) << requested.error().detail;
        const auto flow = *requested;
        ASSERT_TRUE(until_both(flow, [](const json& s) { return s["phase"] == peer_requested; }));
        other.call(
            {{"op", "verify_step"}, {"user", account}, {"flow_id", flow}, {"step", "accept"}});
        ASSERT_TRUE(
            until_both(flow, [&](const json&) { return phase(flow) == RequestPhase::ready; }));
        ASSERT_TRUE(run_awaitable(io, machine.start_sas(account, flow)));
        ASSERT_TRUE(until_both(flow, [](const json& s) { return s.contains("sas"); }));
        other.call(
            {{"op", "verify_step"}, {"user", account}, {"flow_id", flow}, {"step", "accept_sas"}});
        ASSERT_TRUE(until_both(flow, [&](const json& s) {
            return s.contains("sas") && s["sas"]["decimals"].is_array() &&
                   machine.find(account, flow)->sas == SasPhase::keys_exchanged;
        }));
        ASSERT_TRUE(run_awaitable(io, machine.confirm(account, flow)));
        other.call(
            {{"op", "verify_step"}, {"user", account}, {"flow_id", flow}, {"step", "confirm"}});
        ASSERT_TRUE(until_both(flow, [&](const json& s) {
            return (s["phase"] == peer_done || s["phase"].is_null()) &&
                   phase(flow) == RequestPhase::done;
        }));
        // The signatures each side made of the other device go up after the done.
        for (int i = 0; i < 5; ++i)
            sync_here();
        // The lists read before the verification lack the signatures made since, so they are
        // fetched again before cross-signing is judged.
        ASSERT_TRUE(run_awaitable(io, here.client->crypto()->refresh_device_lists({account})));

        auto identity = run_awaitable(io, query_identity(*here.client, *UserId::parse(account)));
        ASSERT_TRUE(identity && *identity);
        EXPECT_TRUE((*identity)->verified) << "our side trusts the account's identity";
        auto cross_signed = device_cross_signed(*here.client, other_keys());
        ASSERT_TRUE(cross_signed);
        EXPECT_TRUE(*cross_signed) << "our side counts the other device as cross-signed";
        // The same question from the peer's side: `verified` and `cross_signed` speak of our
        // device, `user_verified` of the account.
        const auto at_peer = other.call({{"op", "device_verified"},
                                         {"user", account},
                                         {"device", here.client->session()->device_id}});
        EXPECT_TRUE(at_peer["verified"].get<bool>()) << at_peer.dump();
        EXPECT_TRUE(at_peer["user_verified"].get<bool>()) << at_peer.dump();
        EXPECT_TRUE(at_peer["cross_signed"].get<bool>()) << at_peer.dump();
    }
}

// Runs on a fresh fixture, as each `TEST_F` does, so no trust from the tests above can hide a
// wrong result at the end.
TEST_F(VerificationPeerIt, NumbersTheOtherSideRejectsEndTheVerificationOnBothSides) {
    auto requested = run_awaitable(io, machine().request(peer_keys()));
    ASSERT_TRUE(requested);
    const auto flow = *requested;
    until(flow, [](const json& s) { return s["phase"] == peer_requested; });
    step(flow, "accept");
    for (int i = 0; i < 40 && info(flow).request != RequestPhase::ready; ++i)
        round();
    ASSERT_TRUE(run_awaitable(io, machine().start_sas(user, flow)));
    until(flow, [](const json& s) { return s.contains("sas"); });
    step(flow, "accept_sas");
    until(flow, [&](const json& s) {
        return s["sas"]["decimals"].is_array() && info(flow).sas == SasPhase::keys_exchanged;
    });

    // Sent only once both sides have their numbers, the point at which a user would compare them.
    // Our machine hears of it through a sync, hence the rounds that follow.
    step(flow, "mismatch");
    for (int i = 0; i < 40 && info(flow).request != RequestPhase::cancelled; ++i)
        round();
    EXPECT_EQ(info(flow).cancel_code, "m.mismatched_sas");
    // The code alone would look the same had our side rejected the numbers; this flag shows that
    // the cancel came from the peer.
    EXPECT_FALSE(info(flow).cancelled_by_us);
    auto trusted = device_trusted(*ours->client, peer_keys());
    ASSERT_TRUE(trusted);
    EXPECT_FALSE(*trusted);
}

} // namespace
} // namespace pomeli::mx
