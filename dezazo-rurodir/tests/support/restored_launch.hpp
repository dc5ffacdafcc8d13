// What the program hands a window for an account restored from a profile protected by the test
// passphrase: the launch, its restore worker started and attached, and that worker's handle.
#pragma once

#include "dezazo-rurodir/src/app/shell.hpp"
#include "zidaru-zozado/src/worker/restore_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include <filesystem>
#include <optional>
#include <utility>

namespace pomeli::testwidgets {

struct RestoredLaunch {
    ShellLaunch launch;
    engine::WorkerHandle handle;
};

// Account `account-1` of `root` as local account `account`; nullopt when its worker cannot start.
inline std::optional<RestoredLaunch> restored_launch(const std::filesystem::path& root,
                                                     const std::filesystem::path& ca_file,
                                                     AccountId account) {
    auto spawned = engine::spawn_worker<engine::RestoreKind>(engine::RestoreParams{
        root, mx::SecretBuffer::copy_of(engine::test::local_passphrase), ca_file, 1, account});
    if (!spawned)
        return std::nullopt;
    ShellLaunch launch;
    launch.account_id = account;
    launch.has_account = true;
    launch.profile_location = ProfileLocation{root.string(), std::nullopt};
    engine::attach_worker(launch.link, spawned->handle, std::move(spawned->events));
    launch.worker_flags =
        WorkerFlags{spawned->handle.stop, spawned->handle.sign_out, spawned->handle.exited};
    return RestoredLaunch{std::move(launch), std::move(spawned->handle)};
}

} // namespace pomeli::testwidgets
