// Small rules of the main window: its title and the theme in force.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli {

struct SessionIdentity {
    std::string user_id;
    std::optional<std::string> display_name;
};

// "Pomeli" without an identity; the display name with the user ID in parentheses when the name
// says something of its own; otherwise the user ID alone.
std::string display_title(const SessionIdentity* identity);

// The theme setting's value that follows the desktop.
inline constexpr std::uint8_t theme_system = 255;

// The effective theme (0 light, 1 day, 2 dark, 3 night) of the theme and auto-night settings,
// the local hour (0..23) and whether the desktop's appearance is dark.
std::uint8_t effective_theme(std::uint8_t theme_setting, std::uint8_t auto_night, int local_hour,
                             bool dark);

// The local hour of a moment: the time plus the local UTC offset, in whole hours of the day.
int local_hour(std::time_t now);

} // namespace pomeli
