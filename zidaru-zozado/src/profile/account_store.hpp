// Account stores: one locked account directory of a profile root ("account-N"), holding its lock,
// its sealed session and the client's store files, with its avatar and video directories beside
// it. Creating, checking, opening, locking and wiping them.
#pragma once

#include "zidaru-zozado/src/profile/private_files.hpp"
#include "zidaru-zozado/src/profile/store_failure.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace pomeli::engine {

inline constexpr std::string_view store_lock_name = ".lock";
inline constexpr std::string_view sealed_session_name = "session.sealed";
inline constexpr std::string_view pending_session_name = "session.pending";

// The account's avatar directory and what its fetches share.
struct AvatarFiles {
    std::filesystem::path avatar_dir;
    // The largest thumbnail answer a fetch accepts, in bytes.
    std::uint64_t fetch_limit = 262144;
    // The most files `write_avatar_file` leaves in the directory.
    std::uint64_t max_files = 512;
    // Diagnostics kept by the fetches: started, running now, most running at once.
    std::atomic<std::uint64_t> fetches_started{0};
    std::atomic<std::uint64_t> fetches_running{0};
    std::atomic<std::uint64_t> most_running{0};
};

// An opened account directory, locked through `.lock` for as long as it lives.
struct AccountStore {
    std::filesystem::path account_dir;
    std::shared_ptr<AvatarFiles> avatars;
    std::uint64_t account_number = 0;
    UniqueFd lock;
};

// For a new sign-in: makes "account-N" in the root and locks it.
// Failures: not_private (0), io (1), exists (4), store_locked (6).
std::expected<AccountStore, StoreFailure> create_account_store(const std::filesystem::path& root,
                                                               std::uint64_t number);
// For a stored account: checks "account-N" and its files, then locks it.
// Failures: not_private (0), io (1), store_locked (6).
std::expected<AccountStore, StoreFailure> open_account_store(const std::filesystem::path& root,
                                                             std::uint64_t number);
// Opens (creating when missing) and locks `.lock`. Failures: io (1), store_locked (6).
std::expected<UniqueFd, StoreFailure> lock_account_dir(const std::filesystem::path& account_dir);
// Every entry directly inside is a regular file with exactly one link.
bool check_store_tree(const std::filesystem::path& account_dir);
// After a sign-out: removes the avatar and video directories and every file of the account
// directory but `.lock`, the sealed session first. Failures: not_private (0), io (1).
StoreResult wipe_store_dir(const AccountStore& store);

// The siblings of an account directory: its name with "-avatars" or "-video" appended.
inline constexpr std::string_view avatar_dir_suffix = "-avatars";
inline constexpr std::string_view video_dir_suffix = "-video";
std::filesystem::path avatar_dir_path(const std::filesystem::path& account_dir);
std::filesystem::path video_dir_path(const std::filesystem::path& account_dir);
std::filesystem::path account_video_dir(const AccountStore& store);
// Creates the video directory (0700) when missing; nothing without a store or when it cannot be
// made.
std::optional<std::filesystem::path> prepare_video_dir(const AccountStore* store);

} // namespace pomeli::engine
