// The worker of the `--restore` command line against the fixture homeserver: an account signed in
// with a passphrase is restored from its store root, and each way the start-up can fail ends the
// session with its failure report and nothing held.
#include "zidaru-zozado/src/worker/restore_worker.hpp"

#include "testing/homeserver/throwaway_ca.hpp"
#include "zidaru-zozado/src/profile/account_store.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using test::SignInHarness;

class RestoreWorker : public ::testing::Test {
  protected:
    RestoreWorker() {
        auto [link, params] = backend_launch_state(h.root, h.trust_root(), nullptr);
        auto result = h.engine.start(start_account_session(std::move(params), h.engine.runtime()));
        test::ViewSide view(h.engine, std::move(link));
        EXPECT_TRUE(view.next_event());
        EXPECT_TRUE(view.send(test::passphrase_sign_in(h)));
        EXPECT_TRUE(h.engine.pump_until([&] { return result->has_value(); }));
        EXPECT_TRUE(result->has_value() && **result);
        ca_file = h.temp / "ca.pem";
        testing::write_file(ca_file, h.server.ca_pem());
    }

    RestoreParams params(std::string_view passphrase = test::local_passphrase) {
        return RestoreParams{h.root, mx::SecretBuffer::copy_of(passphrase), ca_file, 1, 3};
    }

    // The sync states the worker reported until its session channel closed or `bound` passed.
    std::vector<SyncState> states(SpawnedWorker& spawned, std::chrono::seconds bound = 20s) {
        std::vector<SyncState> seen;
        test::EngineRuntime ui;
        ui.pump_until(
            [&] {
                for (;;) {
                    auto got = spawned.events.try_recv();
                    if (!got)
                        return got.error() == TryRecvError::closed;
                    // Room list news of a running session may come between the states.
                    if (const auto* state = std::get_if<session_event::SyncState>(&*got))
                        seen.push_back(state->state);
                }
            },
            bound);
        return seen;
    }

    SignInHarness h;
    std::filesystem::path ca_file;
};

TEST_F(RestoreWorker, RestoresTheStoredAccountAndSignsOutAtTheStop) {
    h.server.clear_requests();
    auto spawned = spawn_worker<RestoreKind>(params());
    ASSERT_TRUE(spawned);
    // The restore asks the server about its session once its store is open and locked; the test
    // never probes the lock before that, or its probe could be what the restore finds locked.
    test::EngineRuntime ui;
    ASSERT_TRUE(ui.pump_until([&] {
        for (const auto& request : h.server.requests())
            if (request.path == "/_matrix/client/v3/account/whoami")
                return true;
        return false;
    }));
    // The running session syncs: connecting first, then whatever its sync reports, never a
    // failed unlock.
    const auto seen = states(*spawned, 1s);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), SyncState::connecting);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), SyncState::unlock_failed), 0);
    EXPECT_FALSE(open_account_store(h.root, 1)) << "the running session holds its store";
    spawned->handle.sign_out.set();
    EXPECT_EQ(stop_worker(std::move(spawned->handle)), SessionExitCode::clean);
    EXPECT_EQ(h.device_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(h.account_dir(1) / "session.sealed"));
}

TEST_F(RestoreWorker, StartUpFailuresAreReportedAndReleaseTheStore) {
    struct Case {
        std::string_view name;
        std::function<void(RestoreParams&)> change;
    };
    const Case cases[] = {
        {"wrong passphrase",
         [](RestoreParams& p) {
             p.passphrase = mx::SecretBuffer::copy_of("not the passphrase!!");
         }},
        {"no such account", [](RestoreParams& p) { p.account_number = 2; }},
        {"trust-root file missing", [&](RestoreParams& p) { p.trust_root_file = h.temp / "none"; }},
        {"trust-root file too large",
         [&](RestoreParams& p) {
             testing::write_file(h.temp / "big.pem",
                                 std::string(max_trust_root_file_bytes + 1, 'x'));
             p.trust_root_file = h.temp / "big.pem";
         }},
        {"no trust root for the fixture's certificate",
         [](RestoreParams& p) { p.trust_root_file.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = params();
        c.change(p);
        auto spawned = spawn_worker<RestoreKind>(std::move(p));
        ASSERT_TRUE(spawned);
        if (c.name == "no trust root for the fixture's certificate") {
            // An unreachable server does not stop a restore: the session runs.
            EXPECT_EQ(states(*spawned, 3s), std::vector<SyncState>{SyncState::connecting});
            EXPECT_FALSE(open_account_store(h.root, 1)) << "the running session holds its store";
        } else {
            EXPECT_EQ(states(*spawned),
                      (std::vector<SyncState>{SyncState::connecting, SyncState::unlock_failed}));
        }
        EXPECT_EQ(stop_worker(std::move(spawned->handle)), SessionExitCode::clean);
        EXPECT_TRUE(open_account_store(h.root, 1)) << "the store's lock is released";
    }
    EXPECT_EQ(h.device_count(), 1u);
}

// A certificate followed by lines a PEM reader passes over, `bytes` in all.
std::string padded_certificate(std::size_t bytes) {
    const testing::ThrowawayCa authority;
    std::string text = authority.certificate_pem();
    while (text.size() < bytes)
        text += std::string(std::min<std::size_t>(bytes - text.size(), 64) - 1, 'a') + "\n";
    return text;
}

TEST(TrustRootFile, ReadsUpToOneMebibyte) {
    testing::TempDir temp;
    const auto exact = temp.path() / "exact";
    testing::write_file(exact, padded_certificate(max_trust_root_file_bytes));
    auto read = read_trust_root_file(exact);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), max_trust_root_file_bytes);
    const auto over = temp.path() / "over";
    testing::write_file(over, padded_certificate(max_trust_root_file_bytes + 1));
    EXPECT_FALSE(read_trust_root_file(over));
    const auto no_certificate = temp.path() / "no-certificate";
    testing::write_file(no_certificate, std::string(100, 'a'));
    EXPECT_FALSE(read_trust_root_file(no_certificate));
    EXPECT_FALSE(read_trust_root_file(temp.path() / "missing"));
    EXPECT_FALSE(read_trust_root_file(temp.path()));
}

} // namespace
} // namespace pomeli::engine
