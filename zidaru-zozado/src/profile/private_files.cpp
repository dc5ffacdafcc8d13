// Private path checks and small blocking file helpers of a profile.
#include "zidaru-zozado/src/profile/private_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli::engine {

// Closes the descriptor held so far, then takes over the other's and leaves -1 there, so one owner
// at most closes each descriptor. Without the self check, `reset` would close the very descriptor
// being moved.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int UniqueFd::release() noexcept {
    return std::exchange(fd_, -1);
}

void UniqueFd::reset() noexcept {
    // Descriptor 0 is valid, so only negative values count as empty. Storing -1 afterwards makes a
    // second `reset`, or the destructor, do nothing.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::expected<struct stat, int> lstat_path(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return std::unexpected(errno);
    return info;
}

bool has_mode(const struct stat& info, mode_t type, mode_t permissions) {
    // The mask 0170777 keeps the type and permission bits: a set-group-ID directory, 042700,
    // becomes 040700 and passes for 0700, while 040750 does not.
    return (info.st_mode & 0170777) == (type | permissions);
}

bool is_absolute_path(const std::filesystem::path& path) {
    return !path.empty() && path.native().front() == '/';
}

namespace {

// The non-empty pieces between slashes: "/a//b/" and "/a/b" have the same ones. "." and ".."
// stay pieces of their own, so a path holding them never matches its resolved form.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (!part.empty())
            parts.push_back(part);
        if (slash == std::string_view::npos)
            break;
        // For "/a//b/" the rounds yield "", "a", "", "b"; the empty pieces are skipped, and the
        // last slash leaves an empty path that ends the loop.
        path.remove_prefix(slash + 1);
    }
    return parts;
}

} // namespace

bool is_canonical_path(const std::filesystem::path& path) {
    // With a null buffer `realpath` allocates its result with malloc, hence `free` as the deleter.
    // It fails when a component is missing, so a path that does not exist is not canonical.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved)
        return false;
    // Never empty here, as `realpath` fails for an empty path, so `front()` below is valid. A
    // relative "a" resolved from "/" has the same pieces as "/a"; only the first character tells
    // them apart.
    std::string_view given = path.native();
    std::string_view real = resolved.get();
    if (given == real)
        return true;
    // The root itself has no pieces; a given path of only slashes must resolve to "/".
    return components(given) == components(real) && given.front() == real.front();
}

bool is_private_dir(const std::filesystem::path& path) {
    auto info = lstat_path(path);
    if (!info || path.empty())
        return false;
    return has_mode(*info, S_IFDIR, 0700) && is_absolute_path(path) && is_canonical_path(path);
}

StoreResult check_private_file(const std::filesystem::path& path, std::uint64_t limit) {
    auto info = lstat_path(path);
    if (!info || !has_mode(*info, S_IFREG, 0600) || info->st_nlink != 1 ||
        static_cast<std::uint64_t>(info->st_size) > limit)
        return std::unexpected(StoreFailure::bad_state);
    return {};
}

std::expected<std::string, StoreFailure> read_private_file(const std::filesystem::path& path,
                                                           std::uint64_t limit) {
    // Taken before the check, so that a file swapped in at any time from here to the open has a
    // different device or inode and is refused below.
    auto info = lstat_path(path);
    if (!info)
        return std::unexpected(StoreFailure::bad_state);
    if (auto checked = check_private_file(path, limit); !checked)
        return std::unexpected(checked.error());
    // `O_NONBLOCK` keeps the open from hanging if the name has become a FIFO.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return std::unexpected(StoreFailure::bad_state);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != info->st_dev ||
        opened.st_ino != info->st_ino || !S_ISREG(opened.st_mode))
        return std::unexpected(StoreFailure::bad_state);
    // One byte beyond the limit reveals a file that grew after the check: with a limit of 3, a
    // fourth byte makes `filled` 4 and the read fails. The whole buffer is allocated up front, so
    // keep limits small.
    std::string content(static_cast<std::size_t>(limit) + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        auto got = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(StoreFailure::bad_state);
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > limit)
        return std::unexpected(StoreFailure::bad_state);
    content.resize(filled);
    return content;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        auto put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        // A short write is continued: if 4 of 10 bytes were taken, the next round offers the
        // remaining 6.
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return true;
}

bool flush_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

bool flush_dir(const std::filesystem::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && flush_fd(fd.get());
}

std::expected<void, int> make_private_dir(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0)
        return std::unexpected(errno);
    // A umask that takes owner bits away would leave a directory that fails our own check.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.get(), 0700) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<UniqueFd, int> open_lock_file(const std::filesystem::path& path) {
    // `O_EXCL` tells a new file from an existing one, so only a file made here has its permissions
    // set; an existing one keeps its own.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
        // Exact permissions whatever the umask, so the next start's check passes.
        if (::fchmod(fd.get(), 0600) != 0)
            return std::unexpected(errno);
        return fd;
    }
    if (errno != EEXIST)
        return std::unexpected(errno);
    // Without `O_CREAT`, a file removed since the first attempt gives ENOENT.
    fd = UniqueFd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::unexpected(errno);
    return fd;
}

} // namespace pomeli::engine
