// Finding and adopting the profile root that the program's earlier version kept under its
// former name: where it may be, whether it can be adopted, and the one-rename move.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace pomeli {

enum class LegacyProfileError { profile_already_present = 1, profile_is_symlink = 2 };

const std::error_category& legacy_profile_category();
std::error_code make_error_code(LegacyProfileError e);

// home / "Yorv" / "profile".
std::filesystem::path legacy_profile_in_home(const std::filesystem::path& home);

// The earlier profile root beside the data directory: its sibling "yorv" (or "Yorv" beside a
// data directory named "Pomeli"), then "profile". Nothing when the data directory does not end
// in an ordinary UTF-8 name.
std::optional<std::filesystem::path> legacy_profile_root(const std::filesystem::path& data_dir);

// True when nothing is at `path` (or it cannot be examined), or it is a directory with no
// entries; a file, an unlistable directory or a directory holding anything is not free.
bool profile_place_free(const std::filesystem::path& path);

// The candidate is a real directory (not a symbolic link to one) and the data directory's
// "profile" place is free.
bool can_adopt_legacy_profile(const std::filesystem::path& candidate,
                              const std::filesystem::path& data_dir);

// Renames the earlier profile root onto data directory / "profile" in one call; on any failure
// the earlier profile stays where it was.
std::expected<void, std::error_code> move_legacy_profile(const std::filesystem::path& earlier_root,
                                                         const std::filesystem::path& data_dir);

// The move as the sign-in view makes it, once the sign-in worker that had opened the place has
// stopped: the lock file it leaves behind, when it is all the place holds and nobody holds its
// lock, is removed first, so the place is free again. True only when the rename happened.
bool adopt_released_profile(const std::filesystem::path& earlier_root,
                            const std::filesystem::path& data_dir);

} // namespace pomeli

template <> struct std::is_error_code_enum<pomeli::LegacyProfileError> : std::true_type {};
