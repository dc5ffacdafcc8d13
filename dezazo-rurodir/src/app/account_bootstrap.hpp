// The accounts that live from the start: one account-switch worker for every further account of
// the catalog that can be reopened, each with its UI state around its worker link, so that every
// stored account keeps its session in the background while another one is in front.
#pragma once

#include "dezazo-rurodir/src/app/account_state.hpp"
#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/worker/worker.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace pomeli {

// The root of the session the command line started and its trust-root file, if any.
struct CommandLineTarget {
    std::filesystem::path root;
    std::optional<std::filesystem::path> trust_root_file;
};

struct BootstrappedAccount {
    domain::AccountId id = 0;
    AccountState state;
};

struct BootstrapResult {
    // Every worker started, in catalog order; the program stops them in this order.
    std::vector<engine::WorkerHandle> handles;
    std::vector<BootstrappedAccount> accounts; // same order as the handles
    // The catalog entry of the command line's own account.
    std::optional<domain::AccountId> command_line_id;
};

// Never fails as a whole: an account whose profile cannot be opened (missing, locked by another
// running instance, never signed in) or whose worker cannot start is left out, and so are all of
// them when the program directories are unknown. The command line's own account is never
// started a second time. An unusable trust-root file leaves the accounts on the system's roots.
BootstrapResult bootstrap_accounts(const std::optional<CommandLineTarget>& target);

} // namespace pomeli
