// The verification flow over the client's real verification machine, against a second device of
// the same user through the fixture homeserver: the flow starts SAS by itself once the other
// device accepts, shows the numbers the other device shows, and reads the end of a verification
// as the device dialogs must show it, whichever side ended it, also when the other device has
// left the crypto store since.
#include "zidaru-zozado/src/session/verification_steps.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/device_trust.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "matrix-client/src/crypto/verification_machine.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "zidaru-zozado/src/session/verification_flow.hpp"
#include "zidaru-zozado/src/worker/task.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;

constexpr domain::AccountId account = 7;

// A test ends a device's part in the syncing by resetting `connection`; round() and the teardown
// then pass over it, while `client` stays usable for the sign-out.
struct Device {
    std::shared_ptr<mx::Client> client;
    std::unique_ptr<mx::SlidingSyncConnection> connection;
};

class VerificationStepsIt : public ::testing::Test {
  protected:
    // Both devices sign in as the same user, each with its own directory. The channel ends must be
    // in place before the rounds, because round() already polls `replies`.
    VerificationStepsIt() {
        ours = device(our_dir);
        other = device(other_dir);
        user = ours.client->session()->user_id.str();
        auto [requests_tx, requests_rx] = make_channel<DeviceRequest>(8);
        auto [replies_tx, replies_rx] = make_channel<DeviceReply>(8);
        requests = std::move(requests_tx);
        replies = std::move(replies_rx);
        // Both devices sync and run their crypto work twice before the flow exists, so it starts
        // with two devices that have had the chance to learn of each other.
        for (int i = 0; i < 2; ++i)
            round();
        // With a state period of 20ms, the 40ms that a round lets the engine run covers about two
        // state ticks.
        flow = spawn_task(engine.io().get_executor(),
                          verification_flow({.client = ours.client,
                                             .account_id = account,
                                             .requests = std::move(requests_rx),
                                             .replies = std::move(replies_tx),
                                             .steps = client_verification_steps(ours.client),
                                             .timing = {.state_period = 20ms}}));
    }
    // The order matters: closing the request channel lets the flow finish while its client still
    // works, then a device's connection goes, and last the client it was opened on is shut down.
    ~VerificationStepsIt() override {
        requests = ChannelSender<DeviceRequest>();
        engine.pump_until([&] { return flow.finished(); }, 5s);
        for (auto* d : all()) {
            d->connection.reset();
            if (d->client)
                d->client->shut_down();
        }
    }

    // Built anew on each call, so devices added later are included. The pointers into `more` stay
    // valid as it grows, because a std::list does not move its elements.
    std::vector<Device*> all() {
        std::vector<Device*> devices = {&ours, &other};
        for (auto& d : more)
            devices.push_back(&d);
        return devices;
    }

    Device device(testing::TempDir& dir) {
        Device made{test::signed_in_client(engine, server, dir.path()), nullptr};
        auto opened = mx::SlidingSyncConnection::open(made.client, 0ms, 5s);
        EXPECT_TRUE(opened);
        made.connection = std::move(*opened);
        return made;
    }

    // Both devices sync and send what their crypto machines owe; then the flow runs a moment,
    // its replies collected.
    void round() {
        for (auto* d : all()) {
            // A device whose connection was reset has left: it no longer syncs or sends anything.
            if (!d->connection)
                continue;
            // Our device goes first, so what it sends can reach the other device within the same
            // round, while the answer comes back to ours in the next one at the earliest. Waiting
            // for an exchange therefore takes several rounds.
            auto synced = engine.run(d->connection->sync_once());
            EXPECT_TRUE(synced) << synced.error().detail;
            engine.run(process(*d->connection));
        }
        const auto until = std::chrono::steady_clock::now() + 40ms;
        engine.pump_until(
            [&] {
                while (auto r = replies.try_recv())
                    got.push_back(std::move(*r));
                return std::chrono::steady_clock::now() >= until;
            },
            5s);
    }

    // Wraps the crypto work in an awaitable that yields a value for engine.run; the true says
    // nothing about how the work went.
    static asio::awaitable<bool> process(mx::SlidingSyncConnection& connection) {
        co_await connection.process_crypto();
        co_return true;
    }

    // The latest state the flow reported.
    std::optional<VerificationSnapshot> latest() const {
        // Searches from the newest reply back. After got.clear() there is no latest state until
        // the flow reports again, so code that dereferences the result must first wait for an
        // update.
        for (auto it = got.rbegin(); it != got.rend(); ++it)
            if (const auto* update = std::get_if<device_reply::VerificationUpdate>(&*it))
                return update->snapshot;
        return std::nullopt;
    }

    // The condition is tried before the first round, so one that already holds costs no time. With
    // at least 40ms a round, giving up after 50 takes two seconds or more. The condition is called
    // again for the result, so it must be repeatable.
    bool until(const std::function<bool()>& done) {
        for (int i = 0; i < 50 && !done(); ++i)
            round();
        return done();
    }

    // Looks at the newest state after each round, so a state the flow passes through within one
    // round can be missed. Wait for states that last until someone acts.
    bool reached(VerificationState state) {
        return until([&] { return latest() && latest()->state == state; });
    }

    // Covers the time since `got` was last cleared. A refused removal has a reply type of its own
    // and is not counted.
    std::vector<DeviceFailure> failures() const {
        std::vector<DeviceFailure> codes;
        for (const auto& reply : got)
            if (const auto* failed = std::get_if<device_reply::RequestFailed>(&reply))
                codes.push_back(failed->code);
        return codes;
    }

    // Runs one round after the request, which gives the flow about 40ms to answer; longer
    // exchanges need until() or reached() afterwards.
    void send(DeviceRequest request) {
        ASSERT_TRUE(requests.try_send(std::move(request)));
        round();
    }

    // Addresses the verification reported last, so at least one update must be in `got`.
    void step(VerificationStep step) {
        send(device_request::StepVerification{user, latest()->flow_id, account, step});
    }

    mx::VerificationMachine& other_machine() { return *other.client->verification(); }
    // Finds the same verification as the other device sees it, by the flow ID our side reported.
    // It is empty both before our first update and before the request has reached the other
    // device, so tests wait for a value before they read its fields.
    std::optional<mx::VerificationInfo> other_info() {
        return latest() ? other_machine().find(user, latest()->flow_id) : std::nullopt;
    }

    // Asks the other device to verify; it accepts; the flow starts SAS, the other device
    // accepts that too, and the numbers are shown.
    void to_the_numbers() {
        send(
            device_request::RequestVerification{user, other.client->session()->device_id, account});
        ASSERT_TRUE(reached(VerificationState::request_sent));
        ASSERT_TRUE(until([&] { return other_info().has_value(); }));
        // The acceptance needs the other device to know the flow ID, hence the wait for
        // other_info() just before.
        ASSERT_TRUE(engine.run(other_machine().accept_request(user, latest()->flow_id)));
        // Nothing in the test starts SAS, so this phase can be reached only through the step our
        // flow takes once it reads the acceptance.
        ASSERT_TRUE(until([&] { return other_info()->sas == mx::SasPhase::started; }))
            << "SAS is started by the flow itself";
        ASSERT_TRUE(engine.run(other_machine().accept_sas(user, latest()->flow_id)));
        ASSERT_TRUE(reached(VerificationState::compare_numbers));
    }

    // Looks at our device from the other side, in the other client's crypto store. A device that
    // is not listed and a trust lookup that fails both count as not trusted.
    bool other_trusts_ours() {
        auto devices = other.client->crypto()->devices_of(user);
        EXPECT_TRUE(devices);
        for (const auto& d : *devices)
            if (d.device_id == ours.client->session()->device_id)
                return mx::device_trusted(*other.client, d).value_or(false);
        return false;
    }

    // Members are destroyed in reverse order, so the engine, declared first, outlives the clients,
    // the channel ends and the flow handle. For the same reason the directories are declared
    // before the devices that use them.
    test::EngineRuntime engine;
    testing::FixtureHomeserver server;
    testing::TempDir our_dir;
    testing::TempDir other_dir;
    std::list<testing::TempDir> more_dirs;
    Device ours;
    Device other;
    std::list<Device> more; // devices a test adds
    std::string user;
    ChannelSender<DeviceRequest> requests;
    ChannelReceiver<DeviceReply> replies;
    JoinHandle<void> flow;
    std::vector<DeviceReply> got;
};

TEST_F(VerificationStepsIt, MatchingNumbersEndVerifiedOnBothDevices) {
    to_the_numbers();
    // A copy, because later updates replace the latest snapshot and the numbers are gone from it
    // once the verification is done.
    const auto shown = *latest();
    EXPECT_EQ(shown.decimals, other_info()->decimals);
    EXPECT_EQ(shown.device_id, other.client->session()->device_id);
    EXPECT_FALSE(shown.verified);

    // Our confirmation alone leads to confirmed_here; done has to wait until the other device has
    // confirmed as well.
    step(VerificationStep::confirm);
    ASSERT_TRUE(reached(VerificationState::confirmed_here));
    ASSERT_TRUE(engine.run(other_machine().confirm(user, shown.flow_id)));
    ASSERT_TRUE(reached(VerificationState::done));
    EXPECT_TRUE(latest()->verified);
    EXPECT_EQ(latest()->decimals, (std::array<std::uint16_t, 3>{})) << "numbers only in state 4";
    EXPECT_TRUE(other_trusts_ours());
    EXPECT_TRUE(failures().empty());

    // Cleared so that no list from before the verification ended can satisfy the wait below.
    got.clear();
    send(device_request::ListDevices{account});
    ASSERT_TRUE(until([&] {
        return std::ranges::any_of(
            got, [](const auto& r) { return std::holds_alternative<device_reply::DeviceList>(r); });
    }));
    for (const auto& reply : got)
        if (const auto* list = std::get_if<device_reply::DeviceList>(&reply)) {
            // The one row is the other device; our own does not appear in the list.
            ASSERT_EQ(list->rows.size(), 1u);
            EXPECT_TRUE(list->rows[0].verified) << "the device list shows it verified";
        }
}

TEST_F(VerificationStepsIt, AFinishedVerificationWhoseDeviceLeftStaysQuiet) {
    to_the_numbers();
    step(VerificationStep::confirm);
    ASSERT_TRUE(engine.run(other_machine().confirm(user, latest()->flow_id)));
    ASSERT_TRUE(reached(VerificationState::done));
    // Kept for the last request, which asks for this same device after it has gone.
    const std::string gone = other.client->session()->device_id;

    // The other device signs out: its keys leave the server and then our crypto store.
    other.connection.reset();
    ASSERT_TRUE(engine.run(other.client->logout()));
    // Our side learns of the sign-out through its own syncs. The store lists no entry for our own
    // device here, so an empty list means that the other one has gone.
    ASSERT_TRUE(until([&] {
        auto devices = ours.client->crypto()->devices_of(user);
        return devices && devices->empty();
    }));
    got.clear();
    // Five rounds run the flow for about 200ms, some ten state ticks, in which a flow that still
    // read the record would report the missing device.
    for (int i = 0; i < 5; ++i)
        round();
    EXPECT_TRUE(got.empty()) << "no failure every tick, no update";

    send(device_request::RequestVerification{user, gone, account});
    EXPECT_EQ(failures(), std::vector<DeviceFailure>{DeviceFailure::unknown_device})
        << "the finished verification is no reason to refuse; the missing device is";
}

TEST_F(VerificationStepsIt, AnUnfinishedVerificationWhoseDeviceLeavesEndsOnce) {
    const auto states = [&] {
        std::vector<VerificationState> found;
        for (const auto& reply : got)
            if (const auto* update = std::get_if<device_reply::VerificationUpdate>(&reply))
                found.push_back(update->snapshot.state);
        return found;
    };
    // Nothing of the verification: listings of the devices the syncs read again may come.
    const auto quiet = [&] {
        got.clear();
        for (int i = 0; i < 5; ++i)
            round();
        return std::ranges::all_of(got, [](const DeviceReply& reply) {
            return std::holds_alternative<device_reply::DeviceList>(reply) ||
                   std::holds_alternative<device_reply::ThisDevice>(reply);
        });
    };

    // The request waits on the other device, and the user removes that device from here.
    send(device_request::RequestVerification{user, other.client->session()->device_id, account});
    ASSERT_TRUE(until([&] { return other_info().has_value(); }));
    other.connection.reset(); // its session ends with the removal
    // From here states() and failures() show just what the removal brings about. With it the last
    // snapshot goes too, so other_info() can't be used until there is a new update.
    got.clear();
    send(device_request::RemoveDevice{other.client->session()->device_id,
                                      mx::SecretBuffer::copy_of("correct horse battery staple"),
                                      account});
    ASSERT_TRUE(until([&] { return !states().empty(); }));
    EXPECT_TRUE(failures().empty()) << "no failure to close the window's removal with";
    EXPECT_EQ(states(), std::vector<VerificationState>{VerificationState::failed});
    ASSERT_FALSE(got.empty());
    // The order is part of what is checked: the answer to the removal comes before the update that
    // ends the verification.
    const auto* listed = std::get_if<device_reply::DeviceList>(&got.front());
    ASSERT_NE(listed, nullptr) << "the removal is answered with the list first";
    EXPECT_TRUE(listed->rows.empty());
    EXPECT_TRUE(quiet()) << "it is not polled any more";

    // A new verification can start; this one the other device declines, then signs out.
    auto& next = more.emplace_back(device(more_dirs.emplace_back()));
    const std::string next_id = next.client->session()->device_id;
    // The new device has to be in our crypto store before it is asked for, or the request would be
    // refused with unknown_device.
    ASSERT_TRUE(until([&] {
        auto devices = ours.client->crypto()->devices_of(user);
        return devices && devices->size() == 1;
    }));
    got.clear();
    send(device_request::RequestVerification{user, next_id, account});
    ASSERT_TRUE(reached(VerificationState::request_sent));
    EXPECT_TRUE(failures().empty());
    // Asks the new device's machine directly, since other_info() looks at the one that was
    // removed.
    ASSERT_TRUE(until(
        [&] { return next.client->verification()->find(user, latest()->flow_id).has_value(); }));
    // No round runs between this cancel and the sign-out, so our device hears of both in later
    // syncs. The end must still read as cancelled, not as the failed state of a device that
    // vanished.
    ASSERT_TRUE(engine.run(next.client->verification()->cancel(user, latest()->flow_id, "m.user")));
    next.connection.reset();
    ASSERT_TRUE(engine.run(next.client->logout()));
    ASSERT_TRUE(until([&] {
        auto devices = ours.client->crypto()->devices_of(user);
        return devices && devices->empty();
    }));
    EXPECT_TRUE(failures().empty());
    EXPECT_EQ(latest()->state, VerificationState::cancelled) << "its end as the other side gave it";
    EXPECT_TRUE(quiet());
}

TEST_F(VerificationStepsIt, AnEndOnEitherSideReadsAsTheDialogsShowIt) {
    // `others_code` matters only when `ours` is empty. `other_sees` is the cancel code the other
    // device must hold at the end, whichever side ended the verification.
    struct Case {
        std::string name;
        bool at_the_numbers;
        // Ends the verification: a step of ours, or the other device's cancel.
        std::optional<VerificationStep> ours;
        std::string others_code;
        VerificationState want;
        std::string other_sees;
    };
    // Saying that the numbers differ reads as mismatched from either side, and our reject reaches
    // the other device as m.mismatched_sas. Ending a request that still waits reads as cancelled,
    // with m.user.
    const Case cases[] = {
        {"we say the numbers differ", true, VerificationStep::reject, "",
         VerificationState::mismatched, "m.mismatched_sas"},
        {"the other device says they differ", true, std::nullopt, "m.mismatched_sas",
         VerificationState::mismatched, "m.mismatched_sas"},
        {"we cancel while waiting", false, VerificationStep::cancel, "",
         VerificationState::cancelled, "m.user"},
        {"the other device declines", false, std::nullopt, "m.user", VerificationState::cancelled,
         "m.user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two cases in a row want the same state, so without this the end of the previous case
        // would satisfy reached() at once. One flow serves all four, and each verification must be
        // settled before the next can be requested.
        got.clear();
        if (c.at_the_numbers) {
            to_the_numbers();
        } else {
            send(device_request::RequestVerification{user, other.client->session()->device_id,
                                                     account});
            // The other device must know the verification before it can cancel it, and our flow
            // must have reported it before step() can name it.
            ASSERT_TRUE(until([&] { return other_info().has_value(); }));
        }
        if (c.ours)
            step(*c.ours);
        else
            ASSERT_TRUE(engine.run(other_machine().cancel(user, latest()->flow_id, c.others_code)));
        ASSERT_TRUE(reached(c.want));
        // The two sides learn of the end at different times: when we end it, the other device has
        // its code only after a later sync.
        ASSERT_TRUE(until([&] { return other_info()->cancel_code.has_value(); }));
        EXPECT_EQ(other_info()->cancel_code, c.other_sees);
        EXPECT_FALSE(latest()->verified);
        EXPECT_TRUE(failures().empty());
    }
}

TEST_F(VerificationStepsIt, AVerificationTheOtherDeviceLetsTimeOutReadsAsCancelled) {
    // The other device's machine, with a short limit, takes its messages from now on.
    auto quick = mx::VerificationMachine::open(other.client, other.client->crypto(),
                                               engine.io().get_executor(), {.timeout = 300ms});
    send(device_request::RequestVerification{user, other.client->session()->device_id, account});
    // Waits on the machine with the short limit, not on other_machine(), as that is the one meant
    // to accept and then fall silent.
    ASSERT_TRUE(until([&] { return quick->find(user, latest()->flow_id).has_value(); }));
    // Accepted, so that it is a verification the other device takes part in, and then left.
    ASSERT_TRUE(engine.run(quick->accept_request(user, latest()->flow_id)));
    // The flow may start SAS by itself, but nobody accepts it. The limit of 300ms passes within
    // about eight rounds, well inside the 50 that reached() allows.
    ASSERT_TRUE(reached(VerificationState::cancelled));
    EXPECT_EQ(quick->find(user, latest()->flow_id)->cancel_code, "m.timeout");

    // A settled verification makes room for the next at once.
    send(device_request::RequestVerification{user, other.client->session()->device_id, account});
    // The newest state is still cancelled when the request goes out, so request_sent can come only
    // from the new verification.
    EXPECT_TRUE(reached(VerificationState::request_sent));
    EXPECT_TRUE(failures().empty());
}

// The code must match exactly: similar ones such as m.key_mismatch and m.mismatched_commitment
// read as cancelled, and so do unknown codes and an empty one.
TEST(VerificationCancelCodes, OnlyAMismatchReadsAsMismatched) {
    EXPECT_EQ(cancelled_state("m.mismatched_sas"), VerificationState::mismatched);
    for (const auto* code :
         {"m.user", "m.timeout", "m.unknown_transaction", "m.unknown_method",
          "m.unexpected_message", "m.key_mismatch", "m.user_mismatch", "m.invalid_message",
          "m.accepted", "m.mismatched_commitment", "org.example.other", ""}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(cancelled_state(code), VerificationState::cancelled);
    }
}

} // namespace
} // namespace pomeli::engine
