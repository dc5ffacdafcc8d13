// accounts.json: read, written through a private temporary file, and updated under a lock.
#include "dezazo-rurodir/src/app/catalog_file.hpp"

#include "dezazo-rurodir/src/settings/preference_file.hpp"

#include "matrix-client/src/core/utf8.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace pomeli {
namespace {

// Loads the account list from disk into a catalog, and puts a changed catalog back by renaming a
// finished temporary file into place. A change runs through update_catalog, which creates the
// directory, takes the lock, reads, lets the callback edit, writes, and drops the lock on return.
// register_signed_in builds on that, and signed_in_registrar wraps it as a callable. A failed read
// does not surface as an error but as an empty or a damaged catalog, and the writer refuses a
// damaged one.
constexpr const char* catalog_name = "accounts.json";
constexpr const char* lock_name = "accounts.json.lock";
constexpr const char* temporary_template = "accounts.json.tmp.XXXXXX";

// Sole owner of one descriptor, with -1 for none. A move or close() leaves -1 behind, so the
// destructor cannot close the same number twice, when it might already belong to another open
// file.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports the close's own failure (a delayed write error shows here).
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

  private:
    int fd_;
};

std::string error_text(int error) {
    return std::generic_category().message(error);
}

std::unexpected<std::string> failure(int error) {
    return std::unexpected(error_text(error));
}

// Repeats a call that returns 0 on success for as long as signals interrupt it. On false, errno
// still holds the call's own error, so callers must read it before doing anything else.
bool retry_interrupted(auto&& call) {
    for (;;) {
        if (call() == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

} // namespace

namespace {

std::expected<std::string, int> read_whole(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO in the file's place is refused instead of waiting for a writer.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return std::unexpected(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(errno);
    // A directory opens for reading without an error, so the type is checked here, on the open
    // descriptor rather than on the path, which could be replaced in between.
    if (!S_ISREG(info.st_mode))
        return std::unexpected(EINVAL);
    std::string text;
    char buffer[8192];
    for (;;) {
        const auto got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(errno);
        if (got == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::expected<void, std::string> write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return failure(errno);
        if (written == 0)
            return std::unexpected(std::string("failed to write whole buffer"));
        // A write may take only part of the buffer: if 60 of 100 bytes went out, the next round
        // starts at byte 60 with 40 left.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::string> flush_dir(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return failure(errno);
    if (!retry_interrupted([&] { return ::fsync(fd.get()); }))
        return failure(errno);
    return {};
}

// The temporary file's text, flushed and renamed over the target. The temporary file is this
// writer's alone, so two writers never write into one file.
std::expected<void, std::string> replace_file(const std::filesystem::path& dir,
                                              std::string_view text) {
    std::string temporary = (dir / temporary_template).native();
    // mkostemp replaces the X's inside the string itself, so from here on temporary holds the real
    // name that rename and unlink need. Being in the same directory as the target keeps the rename
    // within one file system.
    Fd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd)
        return failure(errno);
    auto written = write_whole(fd.get(), text);
    // The data must reach the disk before the rename; otherwise a crash could leave accounts.json
    // naming a file whose contents were never stored.
    if (written && !retry_interrupted([&] { return ::fsync(fd.get()); }))
        written = failure(errno);
    if (written && ::rename(temporary.c_str(), (dir / catalog_name).c_str()) != 0)
        written = failure(errno);
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    if (!fd.close())
        return failure(errno);
    // The rename is an entry in the directory, so it survives a crash for certain only once the
    // directory is flushed. An error from here comes after the new text has already taken the name
    // accounts.json.
    return flush_dir(dir);
}

std::expected<Fd, std::string> lock_catalog(const std::filesystem::path& dir) {
    // The lock file is never removed: removing it would let a second writer lock a new file
    // while the first still holds the old one.
    Fd fd(::open((dir / lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return failure(errno);
    // Waits without a time limit until the holder lets go. The lock belongs to this open file, so
    // it lasts as long as the returned Fd, and O_CLOEXEC keeps a program started meanwhile from
    // holding it on.
    if (!retry_interrupted([&] { return ::flock(fd.get(), LOCK_EX); }))
        return failure(errno);
    return fd;
}

} // namespace

AccountCatalog read_account_catalog(const ProfileDirs& dirs) {
    const auto text = read_whole(dirs.config / catalog_name);
    // Only a file that does not exist counts as a fresh start. Any other error, such as EACCES,
    // gives the damaged catalog, which write_account_catalog will not save over the existing file.
    if (!text)
        return text.error() == ENOENT ? AccountCatalog{} : damaged_account_catalog();
    if (!mx::is_valid_utf8(*text))
        return damaged_account_catalog();
    return parse_account_catalog(*text);
}

std::expected<void, std::string> write_account_catalog(const AccountCatalog& catalog,
                                                       const ProfileDirs& dirs) {
    if (catalog.damaged)
        return std::unexpected(std::string("damaged catalog is not overwritten"));
    if (auto made = make_private_dirs(dirs.config); !made)
        return made;
    return replace_file(dirs.config, account_catalog_json(catalog));
}

std::expected<CatalogUpdate, std::string>
update_catalog(const ProfileDirs& dirs, const std::function<bool(AccountCatalog&)>& change) {
    // Comes before the lock because the lock file lives in this directory and could not be created
    // without it.
    if (auto made = make_private_dirs(dirs.config); !made)
        return std::unexpected(made.error());
    auto lock = lock_catalog(dirs.config);
    if (!lock)
        return std::unexpected(lock.error());
    // Read only after the lock is held, so the change applies to what the previous writer left.
    // The local lock is released on every return path, after any write has finished.
    CatalogUpdate update{.catalog = read_account_catalog(dirs), .written = false};
    if (!change(update.catalog))
        return update;
    if (auto written = write_account_catalog(update.catalog, dirs); !written)
        return std::unexpected(written.error());
    update.written = true;
    return update;
}

std::expected<SignedInEntry, std::string> register_signed_in(const ProfileDirs& dirs,
                                                             const std::filesystem::path& root,
                                                             std::string_view user_id) {
    auto updated = update_catalog(dirs, [&](AccountCatalog& catalog) {
        return register_account(catalog, dirs, root, user_id, "");
    });
    if (!updated)
        return std::unexpected(updated.error());
    SignedInEntry entry{std::move(updated->catalog), std::nullopt};
    // The entry may be missing under this directory after the update, so the first account with
    // the same user ID is taken instead. With neither, id stays empty and the call still succeeds.
    entry.id = find_account_by_dir(entry.catalog, dirs, root);
    if (!entry.id) {
        for (const auto& account : entry.catalog.accounts)
            if (account.user_id == user_id) {
                entry.id = account.id;
                break;
            }
    }
    return entry;
}

std::function<std::optional<domain::AccountId>(const std::string& user_id)>
signed_in_registrar(ProfileDirs dirs, std::filesystem::path root) {
    // The callable owns its copies of the directories and the root, so it can outlive the caller.
    // A failed update and an entry without an ID both come out as no value.
    return [dirs = std::move(dirs), root = std::move(root)](const std::string& user_id) {
        auto registered = register_signed_in(dirs, root, user_id);
        return registered ? registered->id : std::nullopt;
    };
}

} // namespace pomeli
