// The own devices through the verification flow against the fixture homeserver: the list with
// the server's details in display order and who counts as verified, the limit on other devices,
// renaming this device, and removing another one with the account password, with every code a
// removal can end with.
#include "zidaru-zozado/src/session/own_devices.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/cross_signing.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "zidaru-zozado/src/session/verification_flow.hpp"
#include "zidaru-zozado/src/worker/task.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_keys.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using testing::HomeserverState;

constexpr domain::AccountId account = 5;
constexpr auto anna = "@anna:localhost";
constexpr auto password = "correct horse battery staple";
constexpr auto delete_path = "/_matrix/client/v3/delete_devices";

class OwnDevicesIt : public ::testing::Test {
  protected:
    // Each client gets a directory of its own. The directories sit in a std::list because its
    // elements stay where they are when other_device() adds more.
    OwnDevicesIt() { client = test::signed_in_client(engine, server, dirs.emplace_back().path()); }
    ~OwnDevicesIt() override {
        // The clients are shut down in the destructor's body, while the engine, the directories
        // and the server all still exist. Members go only after it, in reverse order of
        // declaration.
        for (auto& other : others)
            other->shut_down();
        if (client)
            client->shut_down();
    }

    // Another device of anna's, its keys uploaded.
    std::shared_ptr<mx::Client> other_device() {
        // Signing in again as the same user gives a further device of the account. It is kept in
        // others so that it lives until the destructor shuts it down.
        auto other = test::signed_in_client(engine, server, dirs.emplace_back().path());
        EXPECT_TRUE(engine.run(other->crypto()->process_outgoing()));
        others.push_back(other);
        return other;
    }

    // What this device's crypto store knows of anna's devices, brought up to date.
    void refresh() { ASSERT_TRUE(engine.run(client->crypto()->refresh_device_lists({anna}))); }

    // Nothing runs until a test calls this, so a test can first arrange the server and the crypto
    // store and have the first listing read the result. The flow takes one end of each channel and
    // the fixture keeps the other. Eight places are enough for answers(), which queues a request
    // and its probe without waiting in between.
    void start() {
        auto [requests_tx, requests_rx] = make_channel<DeviceRequest>(8);
        auto [replies_tx, replies_rx] = make_channel<DeviceReply>(8);
        requests = std::move(requests_tx);
        replies = std::move(replies_rx);
        flow = spawn_task(engine.io().get_executor(),
                          verification_flow({.client = client,
                                             .account_id = account,
                                             .requests = std::move(requests_rx),
                                             .replies = std::move(replies_tx)}));
    }

    // The listing a running flow sends by itself once the user's devices were read again.
    void expect_unasked_listing() {
        // Both replies have to be seen, in either order, before this returns. Stopping at the list
        // would leave the row of this device in the channel, where the next answers() would count
        // it as a reply to its own request.
        bool listed = false;
        bool own = false;
        engine.pump_until(
            [&] {
                while (auto r = replies.try_recv()) {
                    listed |= std::holds_alternative<device_reply::DeviceList>(*r);
                    own |= std::holds_alternative<device_reply::ThisDevice>(*r);
                }
                return listed && own;
            },
            20s);
        EXPECT_TRUE(listed && own);
    }

    // The replies to one request, profiles left out. The flow answers requests in turn, so
    // everything the request brings has come once the probe sent after it is refused: a
    // removal of a device ID no server could hold, answered without the server.
    std::vector<DeviceReply> answers(DeviceRequest request) {
        EXPECT_TRUE(requests.try_send(std::move(request)));
        // The line feed makes the ID invalid, and the counter makes it unique: "PROBE\n1", then
        // "PROBE\n2". A refusal can thus be matched to the probe of this very call and not to an
        // earlier one.
        const std::string probe = "PROBE\n" + std::to_string(++probes);
        EXPECT_TRUE(requests.try_send(
            device_request::RemoveDevice{probe, mx::SecretBuffer::copy_of(password), account}));
        std::vector<DeviceReply> got;
        bool probed = false;
        engine.pump_until(
            [&] {
                // An empty channel only ends this pass, and pump_until calls again after the
                // engine has run. Once the probe's refusal is found the loop stops reading, so
                // whatever comes later stays in the channel for the next reader.
                while (!probed) {
                    auto r = replies.try_recv();
                    if (!r)
                        break;
                    const auto* refused = std::get_if<device_reply::RemovalFailed>(&*r);
                    // The device ID is compared because a removal under test can end in
                    // RemovalFailed too. That one carries another ID and is kept as an answer,
                    // while the probe's own refusal is never added to the result.
                    probed = refused && refused->device_id == probe;
                    if (!probed && !std::holds_alternative<device_reply::Profile>(*r))
                        got.push_back(std::move(*r));
                }
                return probed;
            },
            20s);
        // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns
        // a value. After a timeout the replies collected so far are still returned.
        EXPECT_TRUE(probed);
        return got;
    }

    // The rows are taken from the first reply alone, which holds the tests to the list coming
    // before this device's row. A first reply of another kind gives no rows instead of the
    // exception std::get would throw, and the callers' checks on the rows then fail.
    std::vector<DeviceRow> listed(const std::vector<DeviceReply>& got) {
        EXPECT_FALSE(got.empty());
        if (got.empty() || !std::holds_alternative<device_reply::DeviceList>(got.front()))
            return {};
        return std::get<device_reply::DeviceList>(got.front()).rows;
    }

    // Counts what the server has logged since the last clear_requests(), so a test that calls that
    // just before a removal gets the number for this removal alone. The probes of answers() add
    // nothing, as they are refused before any request.
    std::size_t delete_requests() {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count += request.path == delete_path ? 1 : 0;
        return count;
    }

    // The order of declaration matters: destruction runs from the bottom up, so the flow, the
    // channels and the clients go before the engine they run on, then the directories, and the
    // server last.
    testing::FixtureHomeserver server;
    std::list<testing::TempDir> dirs;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
    std::vector<std::shared_ptr<mx::Client>> others;
    ChannelSender<DeviceRequest> requests;
    ChannelReceiver<DeviceReply> replies;
    JoinHandle<void> flow;
    int probes = 0;
};

TEST_F(OwnDevicesIt, TheListShowsOtherDevicesInOrderThenThisDevice) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(other_device()->session()->device_id);
    // Two seen at the same moment, one seen later, one the server never saw.
    server.with_state([&](HomeserverState& state) {
        auto& devices = state.accounts.at(anna).devices;
        // The equal times of ids[0] and ids[1] force the tie-break by device ID, and ids[2] is
        // newest though created third. The order of creation can therefore not pass for the right
        // one.
        devices.at(ids[0]).last_seen_ts = 1000;
        devices.at(ids[1]).last_seen_ts = 1000;
        devices.at(ids[2]).last_seen_ts = 2000;
        devices.at(ids[2]).display_name = "   ";
        devices.at(ids[3]).last_seen_ts.reset();
        devices.at(ids[3]).last_seen_ip.reset();
    });
    refresh();
    start();
    const auto got = answers(device_request::ListDevices{account});
    // One listing brings two replies, the other devices and then this device. The count is
    // asserted first because got[1] is read further down.
    ASSERT_EQ(got.size(), 2u);
    const auto rows = listed(got);
    std::vector<std::string> order;
    for (const auto& row : rows)
        order.push_back(row.device_id);
    // The IDs are not known beforehand, so min and max work out which of the two devices seen at
    // 1000 comes first. The one seen at 2000 precedes both, and the one without a time goes last.
    std::vector<std::string> want = {ids[2], std::min(ids[0], ids[1]), std::max(ids[0], ids[1]),
                                     ids[3]};
    EXPECT_EQ(order, want);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].display_name, std::nullopt) << "a blank server name is no name";
    EXPECT_EQ(rows[1].display_name, "Pomeli (Linux)");
    EXPECT_EQ(rows[1].last_seen_address, "127.0.0.1");
    EXPECT_EQ(rows[3].last_seen, std::nullopt);

    const auto& mine = std::get<device_reply::ThisDevice>(got[1]);
    EXPECT_EQ(mine.row.device_id, client->session()->device_id);
    EXPECT_EQ(mine.account_id, account);
}

TEST_F(OwnDevicesIt, DevicesCountAsVerifiedOnceCrossSigned) {
    auto signer = other_device();
    auto unsigned_device = other_device();
    auto signed_here = other_device();
    // The signer creates the account's cross-signing keys and is itself signed by them. The other
    // two devices are not signed by this step, so they start out unverified.
    ASSERT_TRUE(engine.run(mx::bootstrap_cross_signing(*signer)));
    // The account's keys come here, as a recovery brings them, and this device signs another.
    auto secrets = mx::export_cross_signing_secrets(*signer);
    // There are two layers to check: the export has to succeed, and it has to have found secrets
    // to hand over. The double dereference below relies on both.
    ASSERT_TRUE(secrets && *secrets);
    ASSERT_TRUE(engine.run(mx::import_cross_signing_secrets(*client, **secrets)));
    // The store must know the new identity and devices before devices_of() can return the one to
    // sign. The second refresh, after signing, fetches the signatures that the listing is to judge
    // by.
    refresh();
    auto devices = client->crypto()->devices_of(anna);
    ASSERT_TRUE(devices);
    for (const auto& device : *devices) {
        if (device.device_id == signed_here->session()->device_id) {
            ASSERT_TRUE(engine.run(mx::sign_own_device(*client, device)));
        }
    }
    refresh();

    start();
    const auto got = answers(device_request::ListDevices{account});
    std::map<std::string, bool> verified;
    // The rows are keyed by device ID because their order depends on IDs that differ from run to
    // run. A device missing from the list makes at() throw, which fails the test too.
    for (const auto& row : listed(got))
        verified[row.device_id] = row.verified;
    EXPECT_TRUE(verified.at(signer->session()->device_id)) << "signed by the self-signing key";
    EXPECT_TRUE(verified.at(signed_here->session()->device_id)) << "signed from here";
    EXPECT_FALSE(verified.at(unsigned_device->session()->device_id));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::get<device_reply::ThisDevice>(got[1]).row.verified)
        << "signed by itself with the keys it imported";
}

TEST_F(OwnDevicesIt, MoreThan128OtherDevicesFailTheListing) {
    // Devices made straight on the server: 128 of them, then one more.
    auto add_devices = [&](int from, int count) {
        server.with_state([&](HomeserverState& state) {
            // The range continues where the last call stopped: (0, 128) makes BULK0 to BULK127,
            // and (128, 1) adds BULK128. Overlapping numbers would overwrite devices and leave the
            // total short.
            for (int i = from; i < from + count; ++i) {
                const std::string id = "BULK" + std::to_string(i);
                // Every device gets real keys from an account of its own and is entered both in
                // the account's devices and in the device keys, the two places the server would
                // have filled after a true sign-in and key upload.
                auto keys = mx::OlmAccountKeys::create();
                ASSERT_TRUE(keys);
                state.accounts.at(anna).devices[id] = testing::Device{id};
                testing::user_data(state, anna).device_keys[id].device_keys =
                    *keys->device_keys(anna, id);
            }
        });
        refresh();
    };
    add_devices(0, 128);
    // This device's row comes well after the list, as on a busy machine: the second read of
    // the server's devices in a listing is the slow one.
    const std::string devices_path = "/_matrix/client/v3/devices";
    // The delay of zero is there to use up the first GET, so that the 600 ms fall on the second.
    // The reply for this device then comes long after the list, and answers() must still gather
    // both.
    server.add_fault({.fault = testing::fault::Delay{0ms}, .path = devices_path, .method = "GET"});
    server.add_fault(
        {.fault = testing::fault::Delay{600ms}, .path = devices_path, .method = "GET"});
    start();
    const auto first = answers(device_request::ListDevices{account});
    ASSERT_EQ(first.size(), 2u);
    // 128 other devices are still listed, with this device not counted among them. The one added
    // next makes 129 and goes over the limit.
    EXPECT_EQ(listed(first).size(), 128u);
    EXPECT_TRUE(std::holds_alternative<device_reply::ThisDevice>(first[1]));

    add_devices(128, 1);
    // The flow sees the list change and fails the listing by itself before it is asked.
    std::optional<DeviceReply> unasked;
    // Nothing is requested here. The refresh inside add_devices() changed the store under a
    // running flow, and its reaction has to be read out now, or it would be taken for a reply to
    // the request that follows.
    engine.pump_until(
        [&] {
            while (auto r = replies.try_recv())
                if (!std::holds_alternative<device_reply::Profile>(*r))
                    unasked = std::move(*r);
            return unasked.has_value();
        },
        20s);
    ASSERT_TRUE(unasked);
    EXPECT_EQ(std::get<device_reply::RequestFailed>(*unasked).code,
              DeviceFailure::too_many_devices);

    const auto got = answers(device_request::ListDevices{account});
    ASSERT_EQ(got.size(), 1u) << "no rows, and no this device after a failed listing";
    EXPECT_EQ(std::get<device_reply::RequestFailed>(got[0]).code, DeviceFailure::too_many_devices);
}

TEST_F(OwnDevicesIt, ThisDeviceIsRenamedWithTheNameTrimmed) {
    start();
    // Sent without answers(), as there is no reply to collect. The flow takes requests in turn, so
    // the rename is over before the listing queued behind it is made. Only the outer spaces go,
    // those between the words stay.
    ASSERT_TRUE(requests.try_send(device_request::SetDeviceName{"  Portatile di Anna  ", account}));
    // No reply on success: the next listing shows it.
    const auto got = answers(device_request::ListDevices{account});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<device_reply::ThisDevice>(got[1]).row.display_name, "Portatile di Anna");

    // Path and method together confine the fault to the rename: the path ends in this device's ID,
    // and the listing reads with GET.
    server.add_fault({.fault = testing::fault::ServerError{500},
                      .path = "/_matrix/client/v3/devices/" + client->session()->device_id,
                      .method = "PUT"});
    const auto refused = answers(device_request::SetDeviceName{"Altro", account});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(std::get<device_reply::RequestFailed>(refused[0]).code,
              DeviceFailure::store_or_server);
}

TEST_F(OwnDevicesIt, ARemovalEndsWithItsOutcomeOrTheListWithoutTheDevice) {
    // A removal is first tried without the password, and the server's challenge brings the second
    // request with it. So requests is 2 where the password was sent, and 1 where the first answer
    // already settled the matter.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string password;
        std::optional<RemovalOutcome> want; // nothing: removed
        std::size_t requests;               // delete requests it took
    };
    // Returns the closure that a case runs later. It holds its own copy of the flows, because the
    // parameter is gone by the time arrange is called.
    const auto flows = [&](std::vector<std::vector<std::string>> f) {
        return [this, f] {
            server.with_state([&](HomeserverState& state) { state.auth_rules.flows = f; });
        };
    };
    // Replaces the server's answer to the deletion with a fixed status and body, so the flow can
    // be shown replies that the fixture's own rules would not give.
    const auto canned = [&](int status, nlohmann::json body) {
        return [this, status, body] {
            server.add_fault(
                {.fault = testing::fault::CannedResponse{testing::json_response(status, body)},
                 .path = delete_path});
        };
    };
    const auto again_after_password = [this] {
        server.with_state(
            [](HomeserverState& state) { state.auth_rules.challenge_again_after_password = true; });
    };
    // Password authentication counts as offered only where a flow consists of that stage alone, so
    // password plus dummy ends like single sign-on. M_FORBIDDEN means a wrong password even when
    // none was sent yet. Other answers are told apart by their errcode: the 400 has one and is a
    // matrix_error, the 502 with an empty object has none and is other.
    const Case cases[] = {
        {"wrong password", [] {}, "not the password", RemovalOutcome::wrong_password, 2},
        {"a second challenge after the password", again_after_password, password,
         RemovalOutcome::wrong_password, 2},
        {"single sign-on only", flows({{"m.login.sso"}}), password,
         RemovalOutcome::no_password_auth, 1},
        {"password only as one of two stages", flows({{"m.login.password", "m.login.dummy"}}),
         password, RemovalOutcome::no_password_auth, 1},
        {"forbidden before any password",
         canned(403, {{"errcode", "M_FORBIDDEN"}, {"error", "no"}}), password,
         RemovalOutcome::wrong_password, 1},
        {"another Matrix error", canned(400, {{"errcode", "M_UNKNOWN"}, {"error", "no"}}), password,
         RemovalOutcome::matrix_error, 1},
        {"a server failure without a Matrix error", canned(502, nlohmann::json::object()), password,
         RemovalOutcome::other, 1},
        {"the right password", [] {}, password, std::nullopt, 2},
    };
    start();
    // One flow serves all the cases, and the devices of failed removals stay in the account. Each
    // case therefore gets a fresh target, and the checks look only at that one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = other_device()->session()->device_id;
        refresh();
        // The refresh makes the running flow send a listing of its own. It has to be drained here,
        // or its two replies would land among the answers below and break the count of one.
        expect_unasked_listing();
        // The server is changed only now, after the new device has signed in and the listing is
        // through, so that the fault or rule meets the removal and nothing before it.
        c.arrange();
        server.clear_requests();
        const auto got = answers(
            device_request::RemoveDevice{target, mx::SecretBuffer::copy_of(c.password), account});
        // The server is put back to its defaults before any assertion, so a leftover fault or rule
        // can't decide the next case.
        server.clear_faults();
        server.with_state([](HomeserverState& state) { state.auth_rules = {}; });
        EXPECT_EQ(delete_requests(), c.requests);
        ASSERT_EQ(got.size(), 1u) << "one reply, and never this device after a removal";
        // A failure has to name the device and leave it on the server. A success has no reply of
        // its own: it shows as the new list, which std::get demands by throwing on anything else.
        if (c.want) {
            const auto& failed = std::get<device_reply::RemovalFailed>(got[0]);
            EXPECT_EQ(failed.outcome, *c.want);
            EXPECT_EQ(failed.device_id, target);
            EXPECT_TRUE(server.device(anna, target)) << "still there";
            continue;
        }
        EXPECT_FALSE(server.device(anna, target));
        for (const auto& row : std::get<device_reply::DeviceList>(got[0]).rows)
            EXPECT_NE(row.device_id, target) << "the list that follows no longer shows it";
    }
}

TEST_F(OwnDevicesIt, RemovalsRefusedBeforeTheServerSendNothing) {
    struct Case {
        const char* name;
        std::string device;
        RemovalOutcome want;
    };
    // The flow can judge all four from the ID alone: its own, an empty one, one with a control
    // character, and one that is too long at 256 bytes.
    const Case cases[] = {
        {"this device", client->session()->device_id, RemovalOutcome::this_device},
        {"an empty device ID", "", RemovalOutcome::invalid_device_id},
        {"a device ID with a line feed", "DEV\n", RemovalOutcome::invalid_device_id},
        {"a device ID of 256 bytes", std::string(256, 'D'), RemovalOutcome::invalid_device_id},
    };
    start();
    server.clear_requests();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = answers(
            device_request::RemoveDevice{c.device, mx::SecretBuffer::copy_of(password), account});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(std::get<device_reply::RemovalFailed>(got[0]).outcome, c.want);
    }
    // This total covers the probes of answers() as well, which bears out that they too are refused
    // without a request to the server.
    EXPECT_EQ(delete_requests(), 0u);
}

TEST_F(OwnDevicesIt, ARemovalTheServerTakesWithoutAuthenticationIsAnsweredByTheListAlone) {
    const auto target = other_device()->session()->device_id;
    // Done before the flow is started, so there is no unasked listing to drain, unlike in the
    // removals above.
    refresh();
    // Stands in for the server's own handling and grants the first request without a challenge. It
    // has to remove the device and its keys itself, as the listing that follows reads the server
    // again and would otherwise still show it.
    server.add_route("POST", delete_path, [&](testing::RequestContext& context) {
        context.state.accounts.at(anna).devices.erase(target);
        testing::forget_device_keys(context.state, anna, target);
        return testing::json_response(200, nlohmann::json::object());
    });
    start();
    const auto got =
        answers(device_request::RemoveDevice{target, mx::SecretBuffer::copy_of(password), account});
    ASSERT_EQ(got.size(), 1u);
    // The target was the only other device, so the list is left empty. A single request is the
    // proof that the password step was skipped.
    EXPECT_TRUE(std::get<device_reply::DeviceList>(got[0]).rows.empty());
    EXPECT_EQ(delete_requests(), 1u);
}

} // namespace
} // namespace pomeli::engine
