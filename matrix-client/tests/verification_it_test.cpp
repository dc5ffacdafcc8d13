// Two devices of one user verifying each other with our verification machine through the fixture
// homeserver: the same numbers on both sides and both verified when they match, and a
// verification that either side cancels, or that nobody finishes, ends on both sides with the
// code it was ended with.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/crypto/cross_signing.hpp"
#include "matrix-client/src/crypto/device_trust.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/crypto/verification_machine.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "matrix-client/tests/support/synced_client.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pomeli::mx {
namespace {

using namespace std::chrono_literals;
using testing::run_awaitable;

constexpr auto password = "password of anna";

class VerificationIt : public ::testing::Test {
  protected:
    VerificationIt() {
        user = server.register_user("anna", password);
        first = std::make_unique<testing::SyncedClient>(server, io, pool, first_dir.path(), user,
                                                        password);
        second = std::make_unique<testing::SyncedClient>(server, io, pool, second_dir.path(), user,
                                                         password);
        // Keys up on both sides, then each learns of the other.
        for (int i = 0; i < 2; ++i) {
            round(*first);
            round(*second);
        }
    }
    ~VerificationIt() override {
        first.reset();
        second.reset();
        pool.join();
    }

    // One sync of one device, then what its crypto machine has to send, then the answers its
    // verification machine makes to what came.
    void round(testing::SyncedClient& c) {
        c.sync();
        auto outgoing = [](SlidingSyncConnection& connection) -> boost::asio::awaitable<bool> {
            co_await connection.process_crypto();
            co_return true;
        };
        run_awaitable(io, outgoing(*c.connection));
        testing::run_until(
            io, [] { return false; }, std::chrono::steady_clock::now() + 30ms);
    }

    // Syncs both devices until `done` holds; false after a bound.
    bool until(const std::function<bool()>& done) {
        for (int i = 0; i < 40 && !done(); ++i) {
            round(*first);
            round(*second);
        }
        return done();
    }

    DeviceKeys device_of(testing::SyncedClient& of, testing::SyncedClient& seen_by) {
        auto devices = seen_by.client->crypto()->devices_of(user);
        EXPECT_TRUE(devices);
        for (const auto& d : *devices)
            if (d.device_id == of.client->session()->device_id)
                return d;
        ADD_FAILURE() << "device not known";
        return {};
    }

    VerificationMachine& machine(testing::SyncedClient& c) { return *c.client->verification(); }

    std::optional<VerificationInfo> info(testing::SyncedClient& c, const std::string& flow) {
        return machine(c).find(user, flow);
    }

    bool verified(testing::SyncedClient& c, testing::SyncedClient& other) {
        auto known = device_trusted(*c.client, device_of(other, c));
        EXPECT_TRUE(known);
        return known && *known;
    }

    // The first device asks, the second accepts, the first starts SAS and the second accepts
    // it, until both show the numbers. The flow ID.
    std::string up_to_the_numbers() {
        auto requested = run_awaitable(io, machine(*first).request(device_of(*second, *first)));
        EXPECT_TRUE(requested) << requested.error().detail;
        const std::string flow = requested.value_or("");
        EXPECT_TRUE(until([&] { return info(*second, flow).has_value(); }));
        auto incoming = info(*second, flow);
        EXPECT_EQ(incoming->request, RequestPhase::requested);
        EXPECT_EQ(incoming->device_id, first->client->session()->device_id);
        EXPECT_FALSE(incoming->we_started);
        EXPECT_TRUE(run_awaitable(io, machine(*second).accept_request(user, flow)));
        EXPECT_TRUE(until([&] { return info(*first, flow)->request == RequestPhase::ready; }));
        EXPECT_TRUE(run_awaitable(io, machine(*first).start_sas(user, flow)));
        EXPECT_TRUE(until([&] { return info(*second, flow)->sas == SasPhase::started; }));
        EXPECT_TRUE(run_awaitable(io, machine(*second).accept_sas(user, flow)));
        EXPECT_TRUE(until([&] {
            return info(*first, flow)->sas == SasPhase::keys_exchanged &&
                   info(*second, flow)->sas == SasPhase::keys_exchanged;
        }));
        return flow;
    }

    testing::FixtureHomeserver server;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    testing::TempDir first_dir;
    testing::TempDir second_dir;
    std::string user;
    std::unique_ptr<testing::SyncedClient> first;
    std::unique_ptr<testing::SyncedClient> second;
};

TEST_F(VerificationIt, MatchingNumbersVerifyBothDevices) {
    const auto flow = up_to_the_numbers();
    const auto numbers = info(*first, flow)->decimals;
    EXPECT_EQ(info(*second, flow)->decimals, numbers);
    for (auto n : numbers) {
        EXPECT_GE(n, 1000);
        EXPECT_LE(n, 9191);
    }
    EXPECT_FALSE(verified(*first, *second));

    // The second confirms first: its MAC waits on the first side until the numbers are confirmed
    // there too.
    ASSERT_TRUE(run_awaitable(io, machine(*second).confirm(user, flow)));
    until([&] { return false; }); // a few rounds: nothing may finish on one confirmation
    EXPECT_EQ(info(*first, flow)->sas, SasPhase::keys_exchanged);
    EXPECT_EQ(info(*second, flow)->sas, SasPhase::confirmed);
    EXPECT_FALSE(verified(*first, *second));

    ASSERT_TRUE(run_awaitable(io, machine(*first).confirm(user, flow)));
    ASSERT_TRUE(until([&] {
        return info(*first, flow)->request == RequestPhase::done &&
               info(*second, flow)->request == RequestPhase::done;
    }));
    EXPECT_EQ(info(*first, flow)->sas, SasPhase::done);
    EXPECT_TRUE(verified(*first, *second));
    EXPECT_TRUE(verified(*second, *first));
    EXPECT_FALSE(run_awaitable(io, machine(*first).confirm(user, flow))) << "nothing left to do";
}

TEST_F(VerificationIt, AVerifiedDeviceIsSignedForTheUsersOtherDevices) {
    ASSERT_TRUE(run_awaitable(io, bootstrap_cross_signing(*first->client)));
    auto secrets = export_cross_signing_secrets(*first->client);
    ASSERT_TRUE(secrets && *secrets);
    // A third device that holds the user's keys, and so believes what they sign.
    testing::TempDir third_dir;
    testing::SyncedClient third(server, io, pool, third_dir.path(), user, password);
    round(third);
    ASSERT_TRUE(run_awaitable(io, import_cross_signing_secrets(*third.client, **secrets)));
    round(third);
    const auto second_seen_by_third = device_of(*second, third);
    ASSERT_TRUE(run_awaitable(io, query_identity(*third.client, *UserId::parse(user))));
    EXPECT_FALSE(*device_cross_signed(*third.client, second_seen_by_third));

    const auto flow = up_to_the_numbers();
    ASSERT_TRUE(run_awaitable(io, machine(*first).confirm(user, flow)));
    ASSERT_TRUE(run_awaitable(io, machine(*second).confirm(user, flow)));
    ASSERT_TRUE(until([&] {
        return info(*first, flow)->request == RequestPhase::done &&
               info(*second, flow)->request == RequestPhase::done;
    }));
    ASSERT_TRUE(until([&] {
        auto read = run_awaitable(io, query_identity(*third.client, *UserId::parse(user)));
        return read && *device_cross_signed(*third.client, second_seen_by_third);
    })) << "the first device signed the second with the self-signing key";
}

TEST_F(VerificationIt, ACancelEndsTheVerificationOnBothSidesWithItsCode) {
    struct Case {
        std::string name;
        bool at_the_numbers;
        bool by_first;
        std::string code;
    };
    const Case cases[] = {
        {"numbers differ", true, true, "m.mismatched_sas"},
        {"the other side's numbers differ", true, false, "m.mismatched_sas"},
        {"cancelled by the user before SAS", false, true, "m.user"},
        {"declined by the other device", false, false, "m.user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string flow;
        if (c.at_the_numbers) {
            flow = up_to_the_numbers();
        } else {
            auto requested = run_awaitable(io, machine(*first).request(device_of(*second, *first)));
            ASSERT_TRUE(requested);
            flow = *requested;
            ASSERT_TRUE(until([&] { return info(*second, flow).has_value(); }));
        }
        auto& canceller = c.by_first ? *first : *second;
        auto& other = c.by_first ? *second : *first;
        ASSERT_TRUE(run_awaitable(io, machine(canceller).cancel(user, flow, c.code)));
        ASSERT_TRUE(until([&] { return info(other, flow)->request == RequestPhase::cancelled; }));
        for (auto* side : {&canceller, &other}) {
            const auto got = info(*side, flow);
            EXPECT_EQ(got->cancel_code, c.code);
            EXPECT_EQ(got->cancelled_by_us, side == &canceller);
        }
        EXPECT_FALSE(verified(*first, *second));
        EXPECT_FALSE(verified(*second, *first));
        EXPECT_FALSE(run_awaitable(io, machine(other).accept_request(user, flow)));
    }
}

TEST_F(VerificationIt, AVerificationNobodyFinishesTimesOut) {
    // Replaces the client's own machine as the receiver of the first device's messages.
    auto quick = VerificationMachine::open(first->client, first->client->crypto(),
                                           io.get_executor(), {.timeout = 300ms});

    // Ours, accepted and then left: both sides end with m.timeout.
    auto requested = run_awaitable(io, quick->request(device_of(*second, *first)));
    ASSERT_TRUE(requested);
    const auto flow = *requested;
    ASSERT_TRUE(until([&] { return info(*second, flow).has_value(); }));
    ASSERT_TRUE(run_awaitable(io, machine(*second).accept_request(user, flow)));
    ASSERT_TRUE(until([&] {
        return quick->find(user, flow)->request == RequestPhase::cancelled &&
               info(*second, flow)->request == RequestPhase::cancelled;
    }));
    EXPECT_EQ(quick->find(user, flow)->cancel_code, "m.timeout");
    EXPECT_EQ(info(*second, flow)->cancel_code, "m.timeout");
    EXPECT_FALSE(info(*second, flow)->cancelled_by_us);

    // Another device's request that nobody here answered is dropped without a word: the
    // requester may be verifying with another device meanwhile.
    auto asked = run_awaitable(io, machine(*second).request(device_of(*first, *second)));
    ASSERT_TRUE(asked);
    ASSERT_TRUE(until([&] {
        auto got = quick->find(user, *asked);
        return got && got->request == RequestPhase::cancelled;
    }));
    EXPECT_EQ(quick->find(user, *asked)->cancel_code, "m.timeout");
    until([&] { return false; });
    EXPECT_EQ(info(*second, *asked)->request, RequestPhase::created);
}

} // namespace
} // namespace pomeli::mx
