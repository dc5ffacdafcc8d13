// The account removal thread and the removal of an account's files, walked by descriptor so
// that no symbolic link is ever followed.
#include "dezazo-rurodir/src/app/account_removal.hpp"

#include "dezazo-rurodir/src/app/account_catalog.hpp"
#include "dezazo-rurodir/src/app/catalog_file.hpp"
#include "zidaru-zozado/src/profile/account_store.hpp"
#include "zidaru-zozado/src/profile/keyring.hpp"
#include "zidaru-zozado/src/profile/private_files.hpp"
#include "zidaru-zozado/src/profile/profile_root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

namespace pomeli {
namespace {

constexpr std::string_view removal_failed_line = "Pomeli: account removal did not finish\n";
constexpr std::string_view account_dir_prefix = "account-";
constexpr auto worker_poll = std::chrono::milliseconds(50);
// A keyring that never answers must not keep the removal thread forever.
constexpr auto keyring_timeout = std::chrono::seconds(30);
// Our own trees are a few levels deep; anything deeper is not ours to walk.
constexpr int max_depth = 32;

using DirFd = engine::UniqueFd;

std::unexpected<std::string> failure(int error) {
    return std::unexpected(std::generic_category().message(error));
}

DirFd open_dir_at(int parent, const char* name) {
    return DirFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a directory, "." and ".." left out; nothing when it cannot be read.
std::optional<std::vector<std::string>> list_names(int dir) {
    // fdopendir takes the descriptor it is given, so it gets its own.
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return std::nullopt;
    DIR* stream = ::fdopendir(copy);
    if (!stream) {
        ::close(copy);
        return std::nullopt;
    }
    ::rewinddir(stream);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(stream);
    if (error != 0)
        return std::nullopt;
    return names;
}

// Removes the entry with everything in it. A link is removed as a link; a directory is entered
// only through a descriptor opened without following links, so a directory swapped for a link
// meanwhile is never walked. A missing entry counts as removed.
std::expected<void, std::string> remove_tree_at(int parent, const std::string& name, int depth) {
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::expected<void, std::string>{} : failure(errno);
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
            return failure(errno);
        return {};
    }
    if (depth >= max_depth)
        return failure(ELOOP);
    {
        DirFd dir = open_dir_at(parent, name.c_str());
        if (!dir)
            return failure(errno);
        auto names = list_names(dir.get());
        if (!names)
            return failure(EIO);
        for (const auto& child : *names)
            if (auto removed = remove_tree_at(dir.get(), child, depth + 1); !removed)
                return removed;
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return failure(errno);
    return {};
}

// The account store directories of a profile: "account-" and a store number.
bool is_account_store_name(std::string_view name) {
    return name.starts_with(account_dir_prefix) &&
           engine::parse_account_number(name.substr(account_dir_prefix.size())).has_value();
}

// The folders the engine keeps beside an account store: "account-", a store number, then
// "-avatars" or "-video".
bool is_store_sibling_name(std::string_view name) {
    for (const auto suffix : {engine::avatar_dir_suffix, engine::video_dir_suffix})
        if (name.ends_with(suffix) &&
            is_account_store_name(name.substr(0, name.size() - suffix.size())))
            return true;
    return false;
}

bool is_own_profile_entry(std::string_view name) {
    return name == engine::profile_lock_name || name == engine::active_account_name ||
           name == engine::active_account_pending_name || name == engine::protection_mode_name ||
           is_account_store_name(name) || is_store_sibling_name(name);
}

// Where a relative path ends, reached from `base` through real directories only: the
// descriptor of the directory that holds the last component, and that component.
struct Beneath {
    DirFd parent;
    std::string name;
};

std::expected<Beneath, int> walk_beneath(const std::filesystem::path& base,
                                         const std::filesystem::path& relative) {
    DirFd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current)
        return std::unexpected(errno);
    std::vector<std::string> parts;
    for (const auto& part : relative)
        if (!part.empty() && part != ".")
            parts.push_back(part.native());
    if (parts.empty() || std::ranges::find(parts, "..") != parts.end())
        return std::unexpected(EINVAL);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        DirFd next = open_dir_at(current.get(), parts[i].c_str());
        if (!next)
            return std::unexpected(errno);
        current = std::move(next);
    }
    return Beneath{std::move(current), parts.back()};
}

// The account store directories the profile directory holds, as the paths their keyring items
// are filed under. A profile directory that is a link, missing or unreadable holds none.
std::vector<std::filesystem::path> account_store_dirs(const std::filesystem::path& data,
                                                      const std::string& dir) {
    std::vector<std::filesystem::path> found;
    auto place = walk_beneath(data, dir);
    if (!place)
        return found;
    DirFd profile = open_dir_at(place->parent.get(), place->name.c_str());
    if (!profile)
        return found;
    for (const auto& name : list_names(profile.get()).value_or(std::vector<std::string>{})) {
        struct stat info {};
        if (is_account_store_name(name) &&
            ::fstatat(profile.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode))
            found.push_back(data / dir / name);
    }
    return found;
}

// The program's own entries of the profile directory, then the directory once nothing else is
// left in it. What the user put there stays, and so does the directory holding it.
std::expected<void, std::string> remove_profile_dir(const std::filesystem::path& data,
                                                    const std::string& dir) {
    auto place = walk_beneath(data, dir);
    if (!place)
        return place.error() == ENOENT ? std::expected<void, std::string>{}
                                       : failure(place.error());
    const int parent = place->parent.get();
    const char* name = place->name.c_str();
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::expected<void, std::string>{} : failure(errno);
    if (!S_ISDIR(info.st_mode)) {
        // A link in the account's place goes; what it points to is not the program's.
        if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT)
            return failure(errno);
        return {};
    }
    {
        DirFd profile = open_dir_at(parent, name);
        if (!profile)
            return failure(errno);
        auto names = list_names(profile.get());
        if (!names)
            return failure(EIO);
        for (const auto& entry : *names) {
            if (!is_own_profile_entry(entry))
                continue;
            if (auto removed = remove_tree_at(profile.get(), entry, 1); !removed)
                return removed;
        }
    }
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && errno != ENOTEMPTY &&
        errno != EEXIST)
        return failure(errno);
    return {};
}

// The account's cache directory is the program's own through and through.
std::expected<void, std::string> remove_cache_dir(const ProfileDirs& dirs,
                                                  const std::filesystem::path& cache_dir) {
    const auto relative = cache_dir.lexically_relative(dirs.cache);
    auto place = walk_beneath(dirs.cache, relative);
    if (!place)
        return place.error() == ENOENT ? std::expected<void, std::string>{}
                                       : failure(place.error());
    return remove_tree_at(place->parent.get(), place->name, 0);
}

void wait_for_worker(const RemovalRequest& request) {
    if (!request.worker_flags)
        return;
    const WorkerFlags& flags = *request.worker_flags;
    flags.sign_out.set();
    flags.stop.set();
    const auto started = std::chrono::steady_clock::now();
    while (!flags.exited.is_set() &&
           std::chrono::steady_clock::now() - started <= request.worker_wait)
        std::this_thread::sleep_for(worker_poll);
}

} // namespace

std::expected<void, std::string> remove_account_files(const ProfileDirs& dirs, AccountId account) {
    const AccountCatalog catalog = read_account_catalog(dirs);
    if (catalog.damaged)
        return std::unexpected(std::string("damaged catalog"));
    const auto entry = std::ranges::find(catalog.accounts, account, &AccountEntry::id);
    const auto cache_dir = account_cache_dir(catalog, dirs, account);
    if (entry == catalog.accounts.end() || !cache_dir)
        return std::unexpected(std::string("account not found"));
    // A catalog entry names a plain relative directory; anything else is not the program's.
    if (!is_plain_relative_path(entry->dir))
        return std::unexpected(std::string("account directory outside the data directory"));

    const auto deadline = [] { return std::chrono::steady_clock::now() + keyring_timeout; };
    if (!engine::delete_keyring_items(engine::KeyringAccount{std::uint64_t{account}}, deadline()))
        return std::unexpected(std::string("vault items not removed"));
    for (const auto& store : account_store_dirs(dirs.data, entry->dir))
        if (!engine::delete_keyring_items(engine::KeyringAccount{store}, deadline()))
            return std::unexpected(std::string("vault items not removed"));

    if (auto removed = remove_profile_dir(dirs.data, entry->dir); !removed)
        return removed;
    if (auto removed = remove_cache_dir(dirs, *cache_dir); !removed)
        return removed;

    auto updated = update_catalog(dirs, [&](AccountCatalog& current) {
        return std::erase_if(current.accounts,
                             [&](const AccountEntry& e) { return e.id == account; }) > 0;
    });
    if (!updated)
        return std::unexpected(updated.error());
    return {};
}

bool run_account_removal(const RemovalRequest& request) {
    wait_for_worker(request);
    // The profile's lock keeps the files of an account another running instance uses; any
    // other failure to open the root leaves the removal to go on.
    std::optional<engine::ProfileRoot> root;
    const AccountCatalog catalog = read_account_catalog(request.dirs);
    const auto entry = std::ranges::find(catalog.accounts, request.account, &AccountEntry::id);
    if (entry != catalog.accounts.end() && is_plain_relative_path(entry->dir)) {
        auto opened = engine::open_profile_root(request.dirs.data / entry->dir);
        if (!opened && opened.error() == engine::StoreFailure::profile_locked)
            return false;
        if (opened)
            root.emplace(std::move(*opened));
    }
    // A session holds its account store's lock for its whole life, whichever window runs it;
    // the locks taken here also keep a session from starting while the files go.
    std::vector<engine::UniqueFd> store_locks;
    if (entry != catalog.accounts.end() && is_plain_relative_path(entry->dir)) {
        for (const auto& store : account_store_dirs(request.dirs.data, entry->dir)) {
            auto locked = engine::lock_account_dir(store);
            if (!locked && locked.error() == engine::StoreFailure::store_locked)
                return false;
            if (locked)
                store_locks.push_back(std::move(*locked));
        }
    }
    const bool removed = remove_account_files(request.dirs, request.account).has_value();
    store_locks.clear();
    root.reset();
    return removed;
}

std::optional<PendingRemoval> start_account_removal(RemovalRequest request, bool last_account) {
    auto result = std::make_shared<RemovalResult>();
    PendingRemoval pending{result, request.account, last_account};
    try {
        std::thread([result, request = std::move(request)] {
            bool done = false;
            // Nothing may leave a detached thread; a removal that broke off reports failure.
            try {
                done = run_account_removal(request);
            } catch (...) {
                done = false;
            }
            result->report(done);
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    return pending;
}

bool poll_removal_threads(std::vector<PendingRemoval>& removals) {
    bool last_account = false;
    std::erase_if(removals, [&](const PendingRemoval& removal) {
        switch (removal.result->state()) {
        case RemovalState::running:
            return false;
        case RemovalState::finished:
            last_account |= removal.last_account;
            return true;
        case RemovalState::failed:
            std::fwrite(removal_failed_line.data(), 1, removal_failed_line.size(), stderr);
            std::fflush(stderr);
            return true;
        }
        return false;
    });
    return last_account;
}

} // namespace pomeli
