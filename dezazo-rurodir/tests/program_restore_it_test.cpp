// `pomeli --restore` end to end: an account signed in through the engine with passphrase
// protection is restored by the built program from its store root, the passphrase piped in and
// the fixture homeserver's root given as the trust-root file.
#include "dezazo-rurodir/tests/support/program_process.hpp"
#include "zidaru-zozado/src/profile/account_store.hpp"
#include "zidaru-zozado/src/session/start_session.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pomeli {
namespace {

using namespace std::chrono_literals;
using engine::test::SignInHarness;
using test::ProgramProcess;

// One byte under the most standard input may hold, so that the line feed after it still fits.
const std::string long_passphrase(4095, 'k');

class ProgramRestore : public ::testing::Test {
  protected:
    ProgramRestore() {
        auto [link, params] = engine::backend_launch_state(h.root, h.trust_root(), nullptr);
        auto result =
            h.engine.start(engine::start_account_session(std::move(params), h.engine.runtime()));
        engine::test::ViewSide view(h.engine, std::move(link));
        EXPECT_TRUE(view.next_event());
        EXPECT_TRUE(view.send(engine::signin_request::SignInWithPassphrase{
            h.homeserver(), h.user_id, mx::SecretBuffer::copy_of(engine::test::user_password),
            mx::SecretBuffer::copy_of(long_passphrase)}));
        EXPECT_TRUE(h.engine.pump_until([&] { return result->has_value(); }));
        EXPECT_TRUE(result->has_value() && **result);
        // The engine's session ends here, as a program that quit; its store is free again.
        result.reset();
        std::filesystem::create_directories(h.temp / "home");
        h.server.clear_requests();
    }

    bool whoami_seen() const {
        for (const auto& request : h.server.requests())
            if (request.path == "/_matrix/client/v3/account/whoami")
                return true;
        return false;
    }

    ProgramProcess start(const std::string& input) {
        return ProgramProcess(
            {"--restore", h.root.string(), "1", "--ca-file", h.server.ca_file().string()},
            ProgramProcess::home_environment(h.temp / "home"), input, h.temp / "stderr.txt");
    }

    SignInHarness h;
};

TEST_F(ProgramRestore, PipedPassphraseRestoresTheSessionUntilTheProgramStops) {
    auto process = start(long_passphrase + "\n");
    ASSERT_TRUE(process.wait_until([&] { return whoami_seen(); })) << process.error_text();
    // The running session holds its store.
    EXPECT_FALSE(engine::open_account_store(h.root, 1));

    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(), 0);
    EXPECT_EQ(process.error_text(), "");
    // A stop is not a sign-out: the device and the stored session stay for the next start.
    EXPECT_EQ(h.device_count(), 1u);
    EXPECT_TRUE(engine::open_account_store(h.root, 1));
}

} // namespace
} // namespace pomeli
