// Starting every further stored account at launch.
#include "dezazo-rurodir/src/app/account_bootstrap.hpp"

#include "dezazo-rurodir/src/app/account_catalog.hpp"
#include "dezazo-rurodir/src/app/catalog_file.hpp"
#include "dezazo-rurodir/src/app/program_dirs.hpp"
#include "zidaru-zozado/src/profile/profile_root.hpp"
#include "zidaru-zozado/src/profile/protection_key.hpp"
#include "zidaru-zozado/src/worker/restore_worker.hpp"
#include "zidaru-zozado/src/worker/switch_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"

#include <memory>
#include <utility>

namespace pomeli {

BootstrapResult bootstrap_accounts(const std::optional<CommandLineTarget>& target) {
    BootstrapResult result;
    const auto dirs = profile_dirs();
    if (!dirs)
        return result;
    const AccountCatalog catalog = read_account_catalog(*dirs);
    if (target)
        result.command_line_id = find_account_by_dir(catalog, *dirs, target->root);

    // An extra root the command line's own start cannot use only costs the other accounts the
    // servers that need it; they still start on the system's roots.
    std::optional<engine::TrustRoot> trust_root;
    if (target && target->trust_root_file)
        trust_root = engine::read_trust_root_file(*target->trust_root_file);

    for (const auto& entry : catalog.accounts) {
        const std::filesystem::path profile_dir = dirs->data / entry.dir;
        if (result.command_line_id && entry.id == *result.command_line_id)
            continue;
        if (!entry.user_id)
            continue;
        if (target && same_path(profile_dir, target->root))
            continue;
        auto key_source = std::make_shared<const engine::KeyringKeySource>();
        // Taking the profile's lock here is what keeps a second running instance from starting
        // the same account: its open fails and the account is left to the other instance.
        auto root = engine::open_profile_root(profile_dir);
        if (!root || !root->active_account)
            continue;
        engine::ReopenRequest request{.root = std::move(*root),
                                      .trust_root = trust_root,
                                      .key_source = std::move(key_source),
                                      .account_id = entry.id};
        auto spawned = engine::spawn_worker<engine::AccountSwitchKind>(std::move(request));
        if (!spawned)
            continue;
        engine::WorkerHandle& handle = spawned->handle;
        engine::WorkerLink link = engine::new_worker_link();
        engine::attach_worker(link, handle, std::move(spawned->events));
        ProfileLocation location{.profile_root = path_text(profile_dir),
                                 .trust_root =
                                     target && target->trust_root_file
                                         ? std::optional(path_text(*target->trust_root_file))
                                         : std::nullopt};
        AccountState state = new_account_state(entry.id, std::move(location), std::move(link));
        state.worker_flags = WorkerFlags{handle.stop, handle.sign_out, handle.exited};
        result.accounts.push_back(BootstrappedAccount{entry.id, std::move(state)});
        result.handles.push_back(std::move(handle));
    }
    return result;
}

} // namespace pomeli
