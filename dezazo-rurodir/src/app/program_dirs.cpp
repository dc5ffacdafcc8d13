// The program directories from the environment.
#include "dezazo-rurodir/src/app/program_dirs.hpp"

#include "matrix-client/src/core/utf8.hpp"

#include <cstdlib>

namespace pomeli {
namespace {

constexpr std::string_view program_dir_name = "pomeli";

// Encodes one code point by its size: U+00E9 takes the two-byte branch and becomes 0xC3 0xA9.
// There is no upper limit check, so a caller must pass a real code point.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A variable that is unset, empty, relative or not UTF-8 counts as missing. With HOME=/home/u and
// XDG_CACHE_HOME=cache, the cache base is /home/u/.cache.
std::optional<std::filesystem::path> base_dir(const char* variable,
                                              const std::optional<std::filesystem::path>& home,
                                              std::string_view home_default) {
    if (auto base = absolute_env_path(variable))
        return base;
    if (!home)
        return std::nullopt;
    // The default must stay relative, since joining an absolute path would discard the home
    // directory.
    return *home / home_default;
}

} // namespace

std::optional<std::filesystem::path> absolute_env_path(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr)
        return std::nullopt;
    const std::string_view value(raw);
    // The empty test has to come before front(), which is undefined on an empty view.
    if (value.empty() || value.front() != '/' || !mx::is_valid_utf8(value))
        return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<ProfileDirs> profile_dirs() {
    // HOME may be unusable here without failing the call, as long as all three XDG variables are
    // usable.
    const auto home = absolute_env_path("HOME");
    auto config = base_dir("XDG_CONFIG_HOME", home, ".config");
    if (!config)
        return std::nullopt;
    auto data = base_dir("XDG_DATA_HOME", home, ".local/share");
    if (!data)
        return std::nullopt;
    auto cache = base_dir("XDG_CACHE_HOME", home, ".cache");
    if (!cache)
        return std::nullopt;
    return ProfileDirs{*config / program_dir_name, *data / program_dir_name,
                       *cache / program_dir_name};
}

std::string path_text(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (mx::is_valid_utf8(bytes))
        return bytes;
    std::string text;
    text.reserve(bytes.size());
    // The loop has no step of its own: the decoder moves i past the bytes it consumed. The text
    // can outgrow the reserved size, as U+FFFD takes three bytes.
    for (std::size_t i = 0; i < bytes.size();)
        append_utf8(text, mx::next_code_point_or_replacement(bytes, i));
    return text;
}

} // namespace pomeli
