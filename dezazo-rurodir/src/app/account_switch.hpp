// Several accounts side by side: the account list of the menu, switching the window to another
// running account, adding one by starting the program again on a new profile directory,
// confirming a removal, collecting finished removals, and recording a signed-in account in
// the catalog until that succeeds.
#pragma once

#include "dezazo-rurodir/src/menu/menu_state.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pomeli {

struct Shell;

// The accounts of the catalog copy with a user ID, in catalog order, without those being
// removed; none in the offline demonstration.
std::vector<AccountRow> account_rows(const Shell& shell);

enum class SwitchOutcome : std::uint8_t {
    same,     // the target is the active account: at most the drawer closed
    refused,  // the notice names the target
    switched, // the target's state is in the window
};

// Moves the active account's state into the background map and the target's into the window.
// No worker starts or stops. Refused for an account that is not running ("Non disponibile") or
// whose unlock failed ("Accedi di nuovo"). A command the account left behind still waited to
// send is answered here with its local failure, never sent down the next account's channel.
SwitchOutcome switch_account(Shell& shell, AccountId target);

// Starts the program's own executable with "--signin" and a new profile directory (and the
// active account's "--ca-file"), as a child with an argument vector that a detached thread
// reaps. True when the child was started.
bool launch_add_account(const Shell& shell);

// Confirms the armed removal: moves off the active account first when it is the one removed,
// starts the removal thread and closes the drawer. True when anything changed.
bool remove_account(Shell& shell);

// Forgets an armed removal whose account no longer has a row: its dialog cannot show, so
// nothing may confirm it. True when one was dropped.
bool drop_stale_removal(Shell& shell);

// Collects the removals that reported and re-reads the catalog while any was running. True
// when the last usable account was removed.
bool reap_account_removals(Shell& shell);

// A signed-in account to record in the catalog, tried again until it is written.
struct CatalogRegistration {
    std::filesystem::path profile_root;
    std::string user_id;
    bool reported = false; // its failure has been reported once
    std::chrono::steady_clock::time_point next_try{};
};

// Records the signed-in account and settles the active catalog ID. A failed write is reported
// once on standard error and stays due: the pump tries it again.
void register_signed_in_account(Shell& shell);

// Once per session, when its identity has come: an entry without a label takes the display name
// the session reported, so the rows tell the accounts apart by name (a label the entry has
// stays), and the entry's user ID becomes the server's spelling of it.
void settle_account_entries(Shell& shell);

} // namespace pomeli
