// Where the program keeps its files: the configuration, data and cache directories, found from
// the XDG base-directory variables and HOME. Computing them touches nothing on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli {

struct ProfileDirs {
    std::filesystem::path config; // accounts.json and the preference files
    std::filesystem::path data;   // the default profile "profile" and the account profiles
    std::filesystem::path cache;  // per-account caches under "accounts"
};

// The variable's raw value, only when it is set, valid UTF-8, not empty and starts with "/". A
// relative base would put the program's files wherever it happened to be started.
std::optional<std::filesystem::path> absolute_env_path(const char* name);

// Each directory is its XDG base (or HOME's default for it) joined with "pomeli"; nothing when
// one of them has neither a usable XDG variable nor a usable HOME.
std::optional<ProfileDirs> profile_dirs();

// A path as text, every byte sequence that is not valid UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

} // namespace pomeli
