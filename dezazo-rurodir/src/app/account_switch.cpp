// Switching, adding, removing and registering accounts on the shell.
#include "dezazo-rurodir/src/app/account_switch.hpp"

#include "dezazo-rurodir/src/app/catalog_file.hpp"
#include "dezazo-rurodir/src/app/child_process.hpp"
#include "dezazo-rurodir/src/app/command_replies.hpp"
#include "dezazo-rurodir/src/app/shell.hpp"
#include "dezazo-rurodir/src/settings/preference_file.hpp"
#include "matrix-domain/src/invariant.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

// Moves accounts between the window and the map of background accounts, and keeps the account
// catalog in step with what happens to them. A switch parks the shown account's state, with its
// room list, in the map and takes the target's out, so an account's state sits in one of the two
// places. Removal builds on this: it switches away first if it can, cuts the account loose from
// its worker, then leaves the files to a thread whose result is collected later. Registration and
// settling are meant for repeated calls and return early when nothing is due.
extern char** environ;

namespace pomeli {
namespace {

constexpr auto registration_retry = std::chrono::seconds(2);

void print_error_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Must be built before the switch moves anything, since `shown` is read from the account still on
// screen. Going from 3 to a parked 5 gives "pomeli: switch to AccountId(5):
// shown=Some(AccountId(3)) parked=true refused=None".
std::string switch_line(AccountId target, const Shell& shell, bool parked,
                        std::optional<std::string_view> refusal) {
    std::string line = "pomeli: switch to AccountId(" + std::to_string(target) + "): shown=";
    line += shell.nav.has_account
                ? "Some(AccountId(" + std::to_string(shell.active.account_id) + "))"
                : std::string("None");
    line += parked ? " parked=true" : " parked=false";
    line += refusal ? " refused=Some(\"" + std::string(*refusal) + "\")" : " refused=None";
    return line;
}

// The catalog's user ID wins over the one the session reported, which only fills in when the entry
// is absent or has no user ID yet. None when neither knows it.
std::optional<std::string> active_user_id(const Shell& shell) {
    if (!shell.nav.has_account)
        return std::nullopt;
    for (const auto& entry : shell.catalog.accounts)
        if (entry.id == shell.active.account_id && entry.user_id)
            return entry.user_id;
    if (shell.active.identity)
        return shell.active.identity->user_id;
    return std::nullopt;
}

// The account left behind takes nothing of the window's pending requests along: what its
// channel did not take is answered here, as if its worker were gone.
void drop_pending_requests(Shell& shell) {
    // The command is taken out before its reply is routed, so it is answered once. This has to run
    // while `shell.active` and `shell.nav` still belong to the account being left, because the
    // reply is applied to them.
    if (auto command = std::exchange(shell.active.pending_command, std::nullopt))
        route_command_result(shell.nav, shell.active, local_failure_reply(*command),
                             ReplySource::worker_gone);
    // The account keeps its message actions; only the row's actions close.
    clear_pending_room_state(shell.active.chat);
    shell.active.window_results.clear();
    shell.active.members_fetched_for.reset();
    shell.members.clear();
    shell.members_room.reset();
    shell.active.last_user_search.reset();
}

// What belongs to the opened room and the views goes with the account.
void reset_views(Shell& shell, AccountId target) {
    // Runs after the incoming account's room list is in `nav.sidebar`: the calls at the end work
    // on the window's navigation as it then stands, and the old timeline must be gone before the
    // new one is set up.
    NavigationState& nav = shell.nav;
    nav.open_room = RoomKey{std::string(not_selected_room), target};
    nav.details_open = false;
    nav.notifications_open = false;
    nav.devices_open = false;
    nav.spaces_open = false;
    nav.pending_open_room.reset();
    nav.panels.open.fill(std::nullopt);
    nav.panels.opener_room.reset();
    shell.room_menu.reset();
    shell.armed_leave.reset();
    shell.groups_editor.reset();
    // The edited room is the account left's, and so is the answer to a save on its way.
    shell.room_edit.dialog.reset();
    shell.timeline.reset();
    shell.timeline_room.reset();
    shell.active.room_activity = false;
    sync_open_room(nav);
    open_selected_room(nav);
    sync_timeline(shell);
}

// An account that is still connecting counts as usable; only an ended session or a failed unlock
// rules it out.
bool is_usable(const AccountState& state) {
    return !state.session_ended && state.sync_state != engine::SyncState::unlock_failed;
}

} // namespace

std::vector<AccountRow> account_rows(const Shell& shell) {
    std::vector<AccountRow> rows;
    if (!shell.nav.has_account)
        return rows;
    const auto active_user = active_user_id(shell);
    for (const auto& entry : shell.catalog.accounts) {
        if (!entry.user_id)
            continue;
        // The catalog entry is the last thing a removal deletes, so until the removal is collected
        // the account would still be listed without this check.
        if (std::ranges::any_of(shell.removals,
                                [&](const PendingRemoval& r) { return r.account == entry.id; }))
            continue;
        AccountRow row;
        row.label = entry.label.empty() ? *entry.user_id : entry.label;
        row.user_id = *entry.user_id;
        row.initials = account_initials(row.label);
        row.account_id = entry.id;
        // The active account's own `sidebar` is empty, so its totals come from the window's list.
        // An entry that is neither active nor in the background keeps the row's default totals.
        if (entry.id == shell.active.account_id) {
            std::tie(row.unread, row.highlight) = account_unread_totals(shell.nav.sidebar);
        } else if (auto found = shell.background.find(entry.id); found != shell.background.end()) {
            std::tie(row.unread, row.highlight) = account_unread_totals(found->second.sidebar);
        }
        row.active = active_user && *active_user == row.user_id;
        rows.push_back(std::move(row));
    }
    return rows;
}

SwitchOutcome switch_account(Shell& shell, AccountId target) {
    if (shell.nav.has_account && shell.active.account_id == target) {
        set_menu_open(shell, false);
        return SwitchOutcome::same;
    }
    const auto found = shell.background.find(target);
    const bool parked = found != shell.background.end();
    // Only a missing state or a failed unlock refuses the switch. A parked account whose session
    // has ended can still be shown.
    std::optional<std::string_view> refusal;
    if (!parked)
        refusal = text_not_available;
    else if (found->second.sync_state == engine::SyncState::unlock_failed)
        refusal = text_sign_in_again;
    print_error_line(switch_line(target, shell, parked, refusal));
    if (refusal) {
        shell.menu.notice = AccountNotice{target, *refusal};
        return SwitchOutcome::refused;
    }
    shell.menu.notice.reset();
    set_menu_open(shell, false);

    // Taken out of the map before the outgoing account goes in, so `found` is not used after the
    // map has changed.
    AccountState incoming = std::move(found->second);
    shell.background.erase(found);

    drop_pending_requests(shell);
    // Both are read now because the lines below overwrite `has_account` and `account_id`.
    const bool had_account = shell.nav.has_account;
    const AccountId left = shell.active.account_id;
    // The cast moves only the `AccountState` part. The window's own fields in `shell.active`, such
    // as `window_results`, are not parked with the account.
    AccountState outgoing = std::move(static_cast<AccountState&>(shell.active));
    outgoing.sidebar = std::exchange(shell.nav.sidebar, Sidebar{});
    refresh_visible_rooms(outgoing.sidebar, "");
    if (had_account)
        shell.background.insert_or_assign(left, std::move(outgoing));

    static_cast<AccountState&>(shell.active) = std::move(incoming);
    // The window takes over the incoming list and the account is left with a fresh one, which
    // keeps the rule that an active account's own `sidebar` is empty.
    shell.nav.sidebar = std::exchange(shell.active.sidebar, new_sidebar(target));
    // The width belongs to the window and may have changed while this list was parked.
    shell.nav.sidebar.layout_wide = shell.nav.wide;
    shell.active.account_id = target;
    shell.active_catalog_id = target;
    shell.nav.has_account = true;
    reset_views(shell, target);
    return SwitchOutcome::switched;
}

bool launch_add_account(const Shell& shell) {
    if (!shell.dirs || !shell.active.profile_location.profile_root)
        return false;
    // Read from disk rather than taken from `shell.catalog`, so the next directory is chosen from
    // the entries as they are now. A damaged catalog stops here, before any directory is made.
    const AccountCatalog catalog = read_account_catalog(*shell.dirs);
    if (catalog.damaged)
        return false;
    const std::filesystem::path dir = next_account_dir(catalog, *shell.dirs);
    if (!make_private_dirs(dir))
        return false;
    if (shell.executable.empty())
        return false;
    std::vector<std::string> args{"--signin", dir.native()};
    if (const auto& trust_root = shell.active.profile_location.trust_root) {
        args.emplace_back("--ca-file");
        args.push_back(*trust_root);
    }
    return start_detached(shell.executable.native(), args, ProgramLookup::exact_path);
}

bool remove_account(Shell& shell) {
    // Taken and cleared in one step, so one confirmation starts at most one removal. The return
    // value says that a removal was asked for, not that it succeeded: it is true even when no
    // thread could be started.
    const auto account = std::exchange(shell.menu.pending_removal, std::nullopt);
    if (!shell.dirs || !account)
        return false;
    std::optional<WorkerFlags> flags;
    bool last_account = false;
    if (shell.nav.has_account && shell.active.account_id == *account) {
        const auto other = std::ranges::find_if(
            shell.background, [&](const auto& entry) { return is_usable(entry.second); });
        if (other != shell.background.end()) {
            // Parks the account being removed in `background`, where the extraction below finds
            // it. The switch is not refused, because `is_usable` has already ruled out a failed
            // unlock.
            switch_account(shell, other->first);
        } else {
            // With nothing to switch to, the state stays in the window and only the worker's flags
            // go to the removal. `last_account` reports this back once the removal has finished.
            flags = std::exchange(shell.active.worker_flags, std::nullopt);
            last_account = true;
        }
    }
    if (!last_account) {
        // The state goes with its link: the worker's channels close on the window's side. A
        // worker that sees them close before it was told to sign out ends its session with the
        // device still signed in, so it is told first.
        if (auto node = shell.background.extract(*account)) {
            // An account without a parked state or a worker leaves `flags` empty, and its removal
            // is started all the same.
            flags = std::move(node.mapped().worker_flags);
            if (flags)
                flags->sign_out.set();
        }
    }
    RemovalRequest request{.dirs = *shell.dirs, .account = *account, .worker_flags = flags};
    if (auto started = start_account_removal(std::move(request), last_account))
        shell.removals.push_back(std::move(*started));
    else
        print_error_line("Pomeli: account removal did not finish");
    set_menu_open(shell, false);
    return true;
}

bool drop_stale_removal(Shell& shell) {
    // A pending removal is stale once its account has no row, for instance because its entry left
    // the catalog or its removal is already running.
    const auto pending = shell.menu.pending_removal;
    if (!pending)
        return false;
    const auto rows = account_rows(shell);
    if (std::ranges::any_of(rows,
                            [&](const AccountRow& row) { return row.account_id == *pending; }))
        return false;
    shell.menu.pending_removal.reset();
    return true;
}

bool reap_account_removals(Shell& shell) {
    // The file only changes under the window while a removal runs (or another instance adds
    // an account, which opening the menu reads), so an idle window does not read it.
    if (shell.removals.empty())
        return false;
    // Polled before the catalog is read. The other way round, a removal finishing in between would
    // no longer hide its row while the older catalog still listed the account.
    const bool last_account = poll_removal_threads(shell.removals);
    if (shell.dirs)
        shell.catalog = read_account_catalog(*shell.dirs);
    return last_account;
}

void register_signed_in_account(Shell& shell) {
    if (!shell.registration || !shell.dirs)
        return;
    CatalogRegistration& due = *shell.registration;
    const auto now = std::chrono::steady_clock::now();
    // After a failed write at second 10, calls before second 12 return here. The error line is
    // printed for the first failure only, while the retries go on until one succeeds.
    if (now < due.next_try)
        return;
    auto updated = register_signed_in(*shell.dirs, due.profile_root, due.user_id);
    if (!updated) {
        if (!due.reported)
            print_error_line("Pomeli: cannot save the account list: " + updated.error());
        due.reported = true;
        due.next_try = now + registration_retry;
        return;
    }
    shell.catalog = std::move(updated->catalog);
    // Ends the lifetime of what `due` refers to, so `due` must not be used from here on.
    shell.registration.reset();
    shell.active_catalog_id = updated->id;
}

namespace {

// The session names the account as the server spells it, and by its display name.
void settle_entry(Shell& shell, AccountState& account) {
    if (account.entry_settled || !account.identity)
        return;
    // An account the catalog does not list yet is left unsettled, so a later pass tries again.
    const auto entry =
        std::ranges::find(shell.catalog.accounts, account.account_id, &AccountEntry::id);
    if (entry == shell.catalog.accounts.end())
        return;
    // Tried once: a catalog that cannot be written costs the name, not a write every pass.
    account.entry_settled = true;
    const SessionIdentity& identity = *account.identity;
    const std::string name = identity.display_name.value_or("");
    // Fills an empty label but never replaces one, and corrects a user ID but never adds a missing
    // one. With label "Work" and display name "Ana" the label stays; with an empty label it
    // becomes "Ana".
    const auto settle = [&](AccountEntry& e) {
        bool changed = false;
        if (e.label.empty() && !name.empty()) {
            e.label = name;
            changed = true;
        }
        if (e.user_id && *e.user_id != identity.user_id) {
            e.user_id = identity.user_id;
            changed = true;
        }
        return changed;
    };
    // Tried on a copy first, so an entry that is already right costs no catalog update.
    AccountEntry probe = *entry;
    if (!settle(probe))
        return;
    // The change is made again on the catalog handed in here, which may differ from the window's
    // copy; if the entry is gone from it, nothing is changed.
    auto updated = update_catalog(*shell.dirs, [&](AccountCatalog& catalog) {
        const auto it = std::ranges::find(catalog.accounts, account.account_id, &AccountEntry::id);
        return it != catalog.accounts.end() && settle(*it);
    });
    if (updated)
        shell.catalog = std::move(updated->catalog);
}

} // namespace

void settle_account_entries(Shell& shell) {
    // `settle_entry` dereferences `shell.dirs` without a check and relies on this one.
    if (!shell.dirs)
        return;
    if (shell.nav.has_account)
        settle_entry(shell, shell.active);
    for (auto& [id, account] : shell.background)
        settle_entry(shell, account);
}

} // namespace pomeli
