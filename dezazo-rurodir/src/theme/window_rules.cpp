// The window title and the effective theme rule.
#include "dezazo-rurodir/src/theme/window_rules.hpp"

#include "matrix-client/src/core/characters.hpp"

#include <algorithm>

namespace pomeli {

// Chooses the window's title from the signed-in identity and the theme from the settings, the hour
// and the desktop's appearance; local_hour turns a moment into the hour the schedule needs.
std::string display_title(const SessionIdentity* identity) {
    if (!identity)
        return "Pomeli";
    const auto& name = identity->display_name;
    // all_of holds for an empty name too, so empty and blank names both fall back to the user ID.
    const bool says_something =
        name && !std::all_of(name->begin(), name->end(), mx::is_ascii_white_space);
    if (says_something && *name != identity->user_id)
        return *name + " (" + identity->user_id + ")";
    return identity->user_id;
}

Theme effective_theme(std::optional<Theme> theme_setting, AutoNight auto_night, int local_hour,
                      bool dark) {
    const Theme base = theme_setting.value_or(dark ? Theme::dark : Theme::light);
    switch (auto_night) {
    case AutoNight::off:
        return base;
    case AutoNight::schedule:
        // The night spans midnight, hence "or": 21 and 3 give night, 7 gives base.
        return (local_hour >= 20 || local_hour < 7) ? Theme::night : base;
    case AutoNight::system:
        return dark ? Theme::night : base;
    }
    return base;
}

int local_hour(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_hour;
}

} // namespace pomeli
