// The verification flow against the fixture homeserver: the account's profile is reported at
// the start and again only when it changed.
#include "zidaru-zozado/src/session/verification_flow.hpp"

#include "matrix-client/src/client/client.hpp"
#include "zidaru-zozado/src/worker/task.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
namespace fault = testing::fault;

constexpr domain::AccountId account = 3;
// The user ID @anna:localhost as it stands in a URL path: %40 is the at sign and %3A the colon.
// The fault and the count at the end of the test both compare against this encoded form, so it
// must name the same user as set_profile.
constexpr auto profile_path = "/_matrix/client/v3/profile/%40anna%3Alocalhost";

class VerificationFlowIt : public ::testing::Test {
  protected:
    // Signs the client in but leaves the flow unstarted, so that a test can set the profile before
    // the first read.
    VerificationFlowIt() { client = test::signed_in_client(engine, server, dir.path()); }

    void set_profile(std::optional<std::string> name, std::optional<std::string> avatar) {
        server.with_state([&](testing::HomeserverState& state) {
            testing::set_profile(state, "@anna:localhost", name, avatar);
        });
    }

    // The test keeps the sending end of the requests and the receiving end of the replies; the
    // flow owns the other two. The 100ms period lets a window of 350ms span about three ticks.
    void start() {
        auto [requests_tx, requests_rx] = make_channel<DeviceRequest>(8);
        auto [replies_tx, replies_rx] = make_channel<DeviceReply>(8);
        requests = std::move(requests_tx);
        replies = std::move(replies_rx);
        flow = spawn_task(engine.io().get_executor(),
                          verification_flow({.client = client,
                                             .account_id = account,
                                             .requests = std::move(requests_rx),
                                             .replies = std::move(replies_tx),
                                             .timing = {.profile_period = 100ms}}));
    }

    std::vector<DeviceReply> replies_for(std::chrono::milliseconds span) {
        std::vector<DeviceReply> got;
        const auto until = std::chrono::steady_clock::now() + span;
        // The channel is drained before the clock is looked at, so replies that are waiting when
        // the span ends are still collected. The 10s limit lies well above the spans used here.
        engine.pump_until(
            [&] {
                while (auto r = replies.try_recv())
                    got.push_back(std::move(*r));
                return std::chrono::steady_clock::now() >= until;
            },
            10s);
        return got;
    }

    // Takes one reply and leaves later ones in the channel; nullopt means that none came within
    // 10s.
    std::optional<DeviceReply> next_reply() {
        std::optional<DeviceReply> got;
        engine.pump_until(
            [&] {
                if (auto r = replies.try_recv())
                    got = std::move(*r);
                return got.has_value();
            },
            10s);
        return got;
    }

    std::vector<device_reply::Profile> profiles(const std::vector<DeviceReply>& got) {
        std::vector<device_reply::Profile> found;
        for (const auto& reply : got)
            if (const auto* profile = std::get_if<device_reply::Profile>(&reply))
                found.push_back(*profile);
        return found;
    }

    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    ChannelSender<DeviceRequest> requests;
    ChannelReceiver<DeviceReply> replies;
    JoinHandle<void> flow;
};

TEST_F(VerificationFlowIt, TheProfileComesAtTheStartAndAgainOnlyWhenItChanged) {
    set_profile("Anna", "mxc://localhost/a1");
    start();
    auto first = next_reply();
    ASSERT_TRUE(first);
    const device_reply::Profile want{"@anna:localhost", "Anna", client->session()->device_id,
                                     "mxc://localhost/a1", account};
    EXPECT_EQ(std::get<device_reply::Profile>(*first), want);
    EXPECT_TRUE(profiles(replies_for(350ms)).empty()) << "ticks that find nothing new say nothing";

    // Name and avatar change in one call, so one Profile reply must carry both; the absent avatar
    // must arrive as nullopt, not as the old URL.
    set_profile("Anna B.", std::nullopt);
    auto changed = profiles(replies_for(350ms));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].display_name, "Anna B.");
    EXPECT_EQ(changed[0].avatar_url, std::nullopt);

    server.add_fault(
        {.fault = fault::ServerError{502}, .path = profile_path, .times = std::nullopt});
    EXPECT_TRUE(profiles(replies_for(350ms)).empty()) << "a failed read sends nothing";
    // The three windows of 350ms add up to 1050ms, about ten periods of 100ms. The bound of 6
    // leaves room for a slow machine and still shows that reading goes on while nothing is
    // reported.
    std::size_t asked = 0;
    for (const auto& request : server.requests())
        asked += request.path == profile_path ? 1 : 0;
    EXPECT_GE(asked, 6u) << "the profile is read on every tick";
}

} // namespace
} // namespace pomeli::engine
