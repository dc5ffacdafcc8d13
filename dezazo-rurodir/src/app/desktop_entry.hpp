// Installing the program's desktop entry and its icon into the user's `.local/share`, so
// desktop launchers list the program and show the chosen icon.
#pragma once

#include "dezazo-rurodir/src/settings/app_icon.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace pomeli {

// Names the desktop file and the icon files, and is the window's application ID.
inline constexpr std::string_view application_id = "org.pomeli.Pomeli";

enum class DesktopEntryError { exec_path_not_absolute = 1, exec_path_has_control_character = 2 };

const std::error_category& desktop_entry_category();
std::error_code make_error_code(DesktopEntryError e);

// The value of the entry's Exec key that starts `exec_path` with no arguments: the path as
// one quoted argument, escaped for a quoted argument and then for a string value. Refuses a
// path that is not absolute or holds a control character, which no entry line can carry.
std::expected<std::string, std::error_code> desktop_exec_value(std::string_view exec_path);

// The whole entry text, given the Exec value.
std::string desktop_entry_text(std::string_view exec_value);

// Writes the entry and the 256 and 512 pixel pictures of `icon` under `home`/.local/share,
// replacing earlier ones in place. The first failure ends it; what was written stays.
std::expected<void, std::error_code>
install_desktop_entry(const std::filesystem::path& home, std::string_view exec_path, AppIcon icon);

} // namespace pomeli

template <> struct std::is_error_code_enum<pomeli::DesktopEntryError> : std::true_type {};
