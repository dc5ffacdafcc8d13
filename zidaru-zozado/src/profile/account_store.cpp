// Account directories of a profile root: creation, checks, locking, and the wipe after sign-out.
#include "zidaru-zozado/src/profile/account_store.hpp"

#include "zidaru-zozado/src/profile/profile_root.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace pomeli::engine {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens a directory for listing without following a link in its last component.
DirHandle open_listing(const std::filesystem::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr)
        ::close(fd);
    return DirHandle(listing);
}

// The names of a directory in listing order, without "." and "..". Nothing on a listing error.
std::optional<std::vector<std::string>> list_names(DIR* listing) {
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr)
            break;
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    if (errno != 0)
        return std::nullopt;
    return names;
}

// True when every entry is a single-link regular file. With `allow_pending_link`, the one shape an
// interrupted seal leaves passes too: `session.pending` as a second name of `session.sealed`.
bool tree_is_plain(const std::filesystem::path& account_dir, bool allow_pending_link) {
    auto listing = open_listing(account_dir);
    if (!listing)
        return false;
    auto names = list_names(listing.get());
    if (!names)
        return false;
    const int dir_fd = ::dirfd(listing.get());
    struct stat sealed {};
    bool have_sealed = false;
    if (allow_pending_link)
        have_sealed = ::fstatat(dir_fd, std::string(sealed_session_name).c_str(), &sealed,
                                AT_SYMLINK_NOFOLLOW) == 0;
    for (const auto& name : *names) {
        struct stat info {};
        if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (!S_ISREG(info.st_mode))
            return false;
        if (info.st_nlink == 1)
            continue;
        // An interrupted seal leaves `session.pending` as a second name of `session.sealed`.
        const bool interrupted_seal = allow_pending_link && have_sealed && info.st_nlink == 2 &&
                                      info.st_dev == sealed.st_dev &&
                                      info.st_ino == sealed.st_ino &&
                                      (name == sealed_session_name || name == pending_session_name);
        if (!interrupted_seal)
            return false;
    }
    return true;
}

std::shared_ptr<AvatarFiles> make_avatar_files(const std::filesystem::path& account_dir) {
    auto files = std::make_shared<AvatarFiles>();
    files->avatar_dir = avatar_dir_path(account_dir);
    return files;
}

// A seal that died after creating `session.pending` leaves it behind: as a second name of a
// complete `session.sealed` (which would fail every later check for extra links) or as an
// unfinished write that was never linked. Only called under the store's lock, so no seal is
// running; the name is never read, so removing it loses nothing.
StoreResult drop_stale_pending(const std::filesystem::path& account_dir) {
    const auto pending = account_dir / pending_session_name;
    auto info = lstat_path(pending);
    if (!info)
        return info.error() == ENOENT ? StoreResult{} : std::unexpected(StoreFailure::io);
    if (!S_ISREG(info->st_mode))
        return {}; // not ours; the tree check refuses it
    if (::unlink(pending.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(StoreFailure::io);
    if (!flush_dir(account_dir))
        return std::unexpected(StoreFailure::io);
    return {};
}

} // namespace

std::filesystem::path avatar_dir_path(const std::filesystem::path& account_dir) {
    auto dir = account_dir.has_filename() ? account_dir : account_dir.parent_path();
    return dir.parent_path() / (dir.filename().native() + std::string(avatar_dir_suffix));
}

std::filesystem::path video_dir_path(const std::filesystem::path& account_dir) {
    auto dir = account_dir.has_filename() ? account_dir : account_dir.parent_path();
    return dir.parent_path() / (dir.filename().native() + std::string(video_dir_suffix));
}

std::filesystem::path account_video_dir(const AccountStore& store) {
    return video_dir_path(store.account_dir);
}

std::optional<std::filesystem::path> prepare_video_dir(const AccountStore* store) {
    if (store == nullptr)
        return std::nullopt;
    auto dir = account_video_dir(*store);
    auto made = make_private_dir(dir);
    if (made)
        return dir;
    if (made.error() != EEXIST)
        return std::nullopt;
    // Private videos are written into it: a link in its place would send them elsewhere.
    auto info = lstat_path(dir);
    if (!info || !S_ISDIR(info->st_mode))
        return std::nullopt;
    return dir;
}

std::expected<UniqueFd, StoreFailure> lock_account_dir(const std::filesystem::path& account_dir) {
    auto fd = open_lock_file(account_dir / store_lock_name);
    if (!fd)
        return std::unexpected(StoreFailure::io);
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0)
        return std::unexpected(StoreFailure::store_locked);
    return std::move(*fd);
}

bool check_store_tree(const std::filesystem::path& account_dir) {
    return tree_is_plain(account_dir, false);
}

std::expected<AccountStore, StoreFailure> create_account_store(const std::filesystem::path& root,
                                                               std::uint64_t number) {
    if (!is_private_dir(root))
        return std::unexpected(StoreFailure::not_private);
    auto account_dir = account_dir_path(root, number);
    if (auto made = make_private_dir(account_dir); !made)
        return std::unexpected(made.error() == EEXIST ? StoreFailure::exists : StoreFailure::io);
    auto lock = lock_account_dir(account_dir);
    if (!lock)
        return std::unexpected(lock.error());
    auto avatars = make_avatar_files(account_dir);
    return AccountStore{std::move(account_dir), std::move(avatars), number, std::move(*lock)};
}

std::expected<AccountStore, StoreFailure> open_account_store(const std::filesystem::path& root,
                                                             std::uint64_t number) {
    if (!is_private_dir(root))
        return std::unexpected(StoreFailure::not_private);
    auto account_dir = account_dir_path(root, number);
    if (!is_private_dir(account_dir))
        return std::unexpected(StoreFailure::not_private);
    if (!tree_is_plain(account_dir, true))
        return std::unexpected(StoreFailure::not_private);
    auto lock = lock_account_dir(account_dir);
    if (!lock)
        return std::unexpected(lock.error());
    if (auto dropped = drop_stale_pending(account_dir); !dropped)
        return std::unexpected(dropped.error());
    // Checked again under the lock, now strictly: the tidy-up above must have left a plain tree.
    if (!check_store_tree(account_dir))
        return std::unexpected(StoreFailure::not_private);
    auto avatars = make_avatar_files(account_dir);
    return AccountStore{std::move(account_dir), std::move(avatars), number, std::move(*lock)};
}

StoreResult wipe_store_dir(const AccountStore& store) {
    if (!is_private_dir(store.account_dir))
        return std::unexpected(StoreFailure::not_private);
    for (const auto& dir :
         {store.avatars ? store.avatars->avatar_dir : avatar_dir_path(store.account_dir),
          account_video_dir(store)}) {
        std::error_code error;
        std::filesystem::remove_all(dir, error);
        if (error && error != std::errc::no_such_file_or_directory)
            return std::unexpected(StoreFailure::io);
    }

    auto listing = open_listing(store.account_dir);
    if (!listing)
        return std::unexpected(StoreFailure::io);
    auto names = list_names(listing.get());
    if (!names)
        return std::unexpected(StoreFailure::io);
    // The sealed session goes first: should a later removal fail, the account can no longer
    // come back with the session it signed out of.
    std::vector<std::string> order{std::string(sealed_session_name)};
    for (auto& name : *names) {
        if (name != store_lock_name && name != sealed_session_name)
            order.push_back(std::move(name));
    }
    const int dir_fd = ::dirfd(listing.get());
    for (const auto& name : order) {
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
            return std::unexpected(StoreFailure::io);
    }
    if (!flush_fd(dir_fd))
        return std::unexpected(StoreFailure::io);
    return {};
}

} // namespace pomeli::engine
