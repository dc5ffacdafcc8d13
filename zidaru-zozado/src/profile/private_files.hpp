// The rules every file of a profile follows before it is used: private directories (0700) and
// private files (0600, one link), absolute canonical paths, metadata read without following links,
// and the small blocking helpers (owned descriptors, complete writes, flushes) built on them.
#pragma once

#include "zidaru-zozado/src/profile/store_failure.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace pomeli::engine {

// An owned file descriptor, closed when dropped.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset() noexcept;

  private:
    int fd_ = -1;
};

// The metadata of the path itself (a symbolic link is examined, not followed), or the errno.
std::expected<struct stat, int> lstat_path(const std::filesystem::path& path);

// Only the file type and the nine permission bits take part; set-ID and sticky bits do not.
bool has_mode(const struct stat& info, mode_t type, mode_t permissions);

// Not empty and starting with "/".
bool is_absolute_path(const std::filesystem::path& path);
// Resolving every link, "." and ".." gives the same path (doubled and trailing "/" aside).
bool is_canonical_path(const std::filesystem::path& path);

// A real directory (not a link to one) with permissions exactly 0700, absolute and canonical.
bool is_private_dir(const std::filesystem::path& path);

// A regular file with permissions exactly 0600, one link, and at most `limit` bytes:
// bad_state (8) otherwise, also when its metadata cannot be read.
StoreResult check_private_file(const std::filesystem::path& path, std::uint64_t limit);

// Reads a file that passed `check_private_file`, refusing it when the name was swapped for
// another file between the check and the open. Nothing when anything fails or it is too long.
std::expected<std::string, StoreFailure> read_private_file(const std::filesystem::path& path,
                                                           std::uint64_t limit);

// Writes every byte, repeating interrupted writes; a write that takes nothing is a failure.
bool write_all(int fd, std::span<const std::uint8_t> bytes);
// fsync, repeated while interrupted.
bool flush_fd(int fd);
// Opens a directory and flushes it, so that links and removals inside it reach the disk.
bool flush_dir(const std::filesystem::path& dir);

// Creates one directory with permissions exactly 0700 (whatever the umask). The errno on failure.
std::expected<void, int> make_private_dir(const std::filesystem::path& path);

// Opens a lock file for reading and writing, creating it with 0600 when missing, never
// truncating it, never following a link in its last component.
std::expected<UniqueFd, int> open_lock_file(const std::filesystem::path& path);

} // namespace pomeli::engine
