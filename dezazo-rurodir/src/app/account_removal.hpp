// Removing a stored account for good: its worker signed out and stopped, its keyring items,
// its files in the profile and cache directories and its catalog entry, on a thread of its own
// whose one result the window collects on its pump.
#pragma once

#include "dezazo-rurodir/src/app/account_state.hpp"
#include "dezazo-rurodir/src/app/program_dirs.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli {

// What a removal thread reports: nothing yet, done, or not done (also when it ended without
// saying, which the window cannot tell from a failure).
enum class RemovalState : std::uint8_t { running = 0, finished = 1, failed = 2 };

// The one-shot result the thread writes and the window polls.
class RemovalResult {
  public:
    void report(bool done) {
        auto expected = RemovalState::running;
        state_.compare_exchange_strong(expected,
                                       done ? RemovalState::finished : RemovalState::failed);
    }
    RemovalState state() const { return state_.load(); }

  private:
    std::atomic<RemovalState> state_{RemovalState::running};
};

// One removal thread that has not reported yet.
struct PendingRemoval {
    std::shared_ptr<const RemovalResult> result;
    AccountId account = 0;
    // The removed account was the active one and no other usable account was left.
    bool last_account = false;
};

struct RemovalRequest {
    ProfileDirs dirs;
    AccountId account = 0;
    // The flags of the account's worker while one runs.
    std::optional<WorkerFlags> worker_flags;
    // How long the worker is given to sign out and stop before the removal goes on without it.
    std::chrono::milliseconds worker_wait{60'000};
};

// Removes the account's keyring items, then its own entries of the profile directory and its
// cache directory, then its catalog entry. Only what the program itself keeps in a profile
// directory goes, followed by the directory once empty; no symbolic link on the way is
// followed, so a link in the account's place goes without what it points to. The error is a
// short text for a log.
std::expected<void, std::string> remove_account_files(const ProfileDirs& dirs, AccountId account);

// The whole removal, on the calling thread: true when everything is gone.
bool run_account_removal(const RemovalRequest& request);

// Starts the removal on a detached thread; none when no thread could be started.
std::optional<PendingRemoval> start_account_removal(RemovalRequest request, bool last_account);

// Collects the removals that reported, printing one line for each that failed, and keeps the
// others in order. True when one of the finished removals was of the last usable account.
bool poll_removal_threads(std::vector<PendingRemoval>& removals);

} // namespace pomeli
