// The base of the window tests that run over a real session: a profile signed in against the
// fixture homeserver, and the launch of a window over a worker restored from it, stopped again
// when the test ends. Tests that count the pump's passes hold the shell themselves and run each
// pass as the window's timer would.
#pragma once

#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/app/shell_commands.hpp"
#include "dezazo-rurodir/tests/support/restored_launch.hpp"
#include "zidaru-zozado/src/worker/restore_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace pomeli::testwidgets {

class SignedInWindow : public ::testing::Test {
  protected:
    explicit SignedInWindow(AccountId account) : account_(account) {}

    ~SignedInWindow() override {
        if (handle) {
            EXPECT_EQ(engine::stop_worker(std::move(*handle)), engine::SessionExitCode::clean);
        }
    }

    // Signs the harness's user in on the profile, protected by the local passphrase, as a
    // finished sign-in leaves it; the worker of `launch` restores it.
    void sign_in() {
        auto [link, params] = engine::backend_launch_state(h.root, h.trust_root(), nullptr);
        auto result =
            h.engine.start(engine::start_account_session(std::move(params), h.engine.runtime()));
        engine::test::ViewSide view(h.engine, std::move(link));
        EXPECT_TRUE(view.next_event());
        EXPECT_TRUE(view.send(engine::test::passphrase_sign_in(h)));
        EXPECT_TRUE(h.engine.pump_until([&] { return result->has_value(); }));
        ca_file = h.temp / "ca.pem";
        testing::write_file(ca_file, h.server.ca_pem());
    }

    // What the program hands a window for the signed-in account, its worker started.
    ShellLaunch launch() {
        auto restored = restored_launch(h.root, ca_file, account_);
        EXPECT_TRUE(restored);
        if (!restored)
            return ShellLaunch{};
        handle.emplace(std::move(restored->handle));
        return std::move(restored->launch);
    }

    // One pass of the window's pump over `shell`, then the redraw's opening of the room the list
    // selected; true when the pass changed something.
    static bool window_pass(Shell& shell, bool window_active = true) {
        bool changed = pump_pass(shell, {});
        changed |= thread_panel_step(shell, window_active, std::chrono::steady_clock::now());
        changed |= auto_mark_read(shell, window_active);
        sync_timeline(shell);
        return changed;
    }

    // Passes 16 ms apart, as the window's timer runs them, until `done` holds after one; false
    // when it did not within `bound`.
    static bool passes_until(Shell& shell, const std::function<bool()>& done,
                             std::chrono::milliseconds bound = std::chrono::seconds(30),
                             bool window_active = true) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            window_pass(shell, window_active);
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        return false;
    }

    engine::test::SignInHarness h;
    std::filesystem::path ca_file;
    std::optional<engine::WorkerHandle> handle;

  private:
    AccountId account_;
};

} // namespace pomeli::testwidgets
