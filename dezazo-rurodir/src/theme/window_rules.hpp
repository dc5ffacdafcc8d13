// Small rules of the main window: its title and the theme in force.
#pragma once

#include "dezazo-rurodir/src/theme/palette.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli {

// The signed-in user's own profile, as the session last reported it.
struct SessionIdentity {
    std::string user_id;
    std::optional<std::string> display_name;
    // Defaulted, so an identity made of a user ID and a name alone is complete.
    std::optional<std::string> avatar_url = std::nullopt;
};

// "Pomeli" without an identity; the display name with the user ID in parentheses when the name
// says something of its own; otherwise the user ID alone.
std::string display_title(const SessionIdentity* identity);

// When the night theme takes over by itself.
enum class AutoNight : std::uint8_t {
    off = 0,
    schedule = 1, // from 20:00 to 06:59 local time
    system = 2,   // while the desktop's appearance is dark
};

// The effective theme of the theme setting (none: follow the desktop), the auto-night setting,
// the local hour (0..23) and whether the desktop's appearance is dark.
Theme effective_theme(std::optional<Theme> theme_setting, AutoNight auto_night, int local_hour,
                      bool dark);

// The local hour of a moment: the time plus the local UTC offset, in whole hours of the day.
int local_hour(std::time_t now);

} // namespace pomeli
