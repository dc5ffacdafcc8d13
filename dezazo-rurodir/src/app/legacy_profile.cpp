// Earlier profile adoption: the candidate places and the move into the data directory.
#include "dezazo-rurodir/src/app/legacy_profile.hpp"

#include "matrix-client/src/core/utf8.hpp"
#include "zidaru-zozado/src/profile/profile_root.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pomeli {

namespace {

// Finds an earlier profile directory and moves it to the data directory's "profile" with a single
// rename. The path functions only compute candidates, and can_adopt_legacy_profile tests one
// without changing anything. move_legacy_profile repeats the checks itself, so an earlier answer
// need not still hold. adopt_released_profile clears a leftover lock file first and then goes
// through the same move. Failures travel as error codes, either from this category or from errno.
class LegacyProfileCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "legacy-profile"; }

    std::string message(int value) const override {
        switch (static_cast<LegacyProfileError>(value)) {
        case LegacyProfileError::profile_already_present:
            return "profile already present";
        case LegacyProfileError::profile_is_symlink:
            return "earlier profile is a symbolic link";
        }
        return "earlier profile error";
    }

    // Lets a caller compare against std::errc, so profile_already_present equals file_exists. An
    // unlisted value stays in this category.
    std::error_condition default_error_condition(int value) const noexcept override {
        switch (static_cast<LegacyProfileError>(value)) {
        case LegacyProfileError::profile_already_present:
            return std::errc::file_exists;
        case LegacyProfileError::profile_is_symlink:
            return std::errc::invalid_argument;
        }
        return {value, *this};
    }
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in a directory other than "." and ".."; nothing when it cannot be listed.
std::optional<std::vector<std::string>> entry_names(const std::filesystem::path& path) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir)
        return std::nullopt;
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry)
            return errno == 0 ? std::optional(std::move(names)) : std::nullopt;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
}

// Closing the descriptor also drops the flock taken through it, so the lock lasts as long as this
// object.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

const std::error_category& legacy_profile_category() {
    // Error categories compare by address, so every code must refer to this one instance.
    static const LegacyProfileCategory category;
    return category;
}

std::error_code make_error_code(LegacyProfileError e) {
    return {static_cast<int>(e), legacy_profile_category()};
}

std::filesystem::path legacy_profile_in_home(const std::filesystem::path& home) {
    return home / "Yorv" / "profile";
}

std::optional<std::filesystem::path> legacy_profile_root(const std::filesystem::path& data_dir) {
    // A trailing "/" or "/." names the same directory as the path without it.
    std::filesystem::path dir = data_dir;
    // "/data/pomeli/" and "/data/pomeli/." both become "/data/pomeli". The has_relative_path test
    // ends the loop at "/", whose parent is itself.
    while (dir.has_relative_path() && (dir.filename().empty() || dir.filename() == "."))
        dir = dir.parent_path();
    const auto name = dir.filename();
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    const std::string& text = name.native();
    if (!mx::is_valid_utf8(text))
        return std::nullopt;
    // "/data/pomeli" gives "/data/yorv/profile", and "/data/Pomeli" gives "/data/Yorv/profile".
    // The comparison is case-sensitive.
    const char* earlier = text == "Pomeli" ? "Yorv" : "yorv";
    return dir.parent_path() / earlier / "profile";
}

bool profile_place_free(const std::filesystem::path& path) {
    struct stat st {};
    // stat follows links, so a link to a directory is judged by that directory's contents.
    if (::stat(path.c_str(), &st) != 0)
        return true;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir)
        return false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry)
            return errno == 0;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            return false;
    }
}

bool can_adopt_legacy_profile(const std::filesystem::path& candidate,
                              const std::filesystem::path& data_dir) {
    // A link would be renamed as a link: the move would report success and leave a profile
    // that points back at the place it was meant to leave.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return profile_place_free(data_dir / "profile");
}

std::expected<void, std::error_code> move_legacy_profile(const std::filesystem::path& earlier_root,
                                                         const std::filesystem::path& data_dir) {
    const auto target = data_dir / "profile";
    // An empty directory passes, because rename can replace an empty directory with another
    // directory.
    if (!profile_place_free(target))
        return std::unexpected(LegacyProfileError::profile_already_present);
    struct stat st {};
    // A failed lstat is not reported here; with a missing earlier root, the rename below fails and
    // supplies the error.
    if (::lstat(earlier_root.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(LegacyProfileError::profile_is_symlink);
    // rename does not copy between file systems; it fails there with EXDEV and leaves the source
    // untouched.
    if (std::rename(earlier_root.c_str(), target.c_str()) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

bool adopt_released_profile(const std::filesystem::path& earlier_root,
                            const std::filesystem::path& data_dir) {
    const auto place = data_dir / "profile";
    const auto names = entry_names(place);
    // A missing, empty or unlistable place makes this false too, and move_legacy_profile then
    // decides whether it is free.
    const bool only_lock =
        names && names->size() == 1 && names->front() == engine::profile_lock_name;
    if (!only_lock)
        return move_legacy_profile(earlier_root, data_dir).has_value();
    // The lock file is ours to remove only while nobody holds it: another instance that opened
    // the place since would still hold its lock, and then the place is not free.
    const auto lock = place / std::string(engine::profile_lock_name);
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // O_NOFOLLOW makes the open fail if the name has become a link since the lstat. LOCK_NB
    // returns at once when another holder exists, instead of blocking.
    FdCloser held{::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)};
    if (held.fd < 0 || ::flock(held.fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    if (::unlink(lock.c_str()) != 0)
        return false;
    // The lock is still held during the rename, since held is destroyed only on return. If the
    // move fails, the removed lock file is not restored.
    return move_legacy_profile(earlier_root, data_dir).has_value();
}

} // namespace pomeli
