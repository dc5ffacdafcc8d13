// The user's preferences: one small record, its file settings.json in the configuration
// directory, and the rules that turn the stored choices into the accent and font in force.
#pragma once

#include "dezazo-rurodir/src/settings/app_icon.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/theme/window_rules.hpp"
#include "matrix-domain/src/room_key.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pomeli {

enum class FontChoice : std::uint8_t { sans = 0, serif = 1, mono = 2 };

enum class AccentColor : std::uint8_t {
    blue = 0,
    teal = 1,
    green = 2,
    orange = 3,
    red = 4,
    pink = 5,
    purple = 6,
};

inline constexpr int accent_count = 7;
inline constexpr int theme_count = 4;

// An account's two notification switches: desktop notifications, and the count in them.
struct NotificationSwitches {
    bool on = false;
    bool count = false;

    friend bool operator==(const NotificationSwitches&, const NotificationSwitches&) = default;
};

struct Settings {
    bool debug = false;
    bool read_receipts = true;
    bool hide_deleted = true;
    AutoNight auto_night = AutoNight::off;
    FontChoice font = FontChoice::sans;
    AppIcon icon = AppIcon::segno_minimo;
    std::optional<Theme> theme;                            // none: follow the desktop's appearance
    std::optional<AccentColor> accent = AccentColor::blue; // none: the desktop's accent
    // By local account ID; an account without an entry has the defaults.
    std::map<domain::AccountId, NotificationSwitches> notifications;

    friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::string_view settings_file_name = "settings.json";

// The record of a file's text: every field that is missing, of the wrong type or of an unknown
// value takes its default; text that is not a JSON object gives all the defaults.
Settings parse_settings(std::string_view text);

// The file's text: compact, all eight keys in their fixed order, then "notifications" when any
// account's switches were chosen: an object by account ID of {"on": bool, "count": bool}.
std::string settings_json(const Settings& settings);

// The account's switches as chosen, else the defaults.
NotificationSwitches notification_switches(const Settings& settings, domain::AccountId account);

// settings.json of the configuration directory; the defaults when it is missing, unreadable,
// larger than any record could be, or not a settings object.
Settings load_settings(const std::filesystem::path& config_dir);

// Writes settings.json whole, replacing the old file only once the new one is complete.
std::expected<void, std::string> save_settings(const Settings& settings,
                                               const std::filesystem::path& config_dir);

// An accent's name as the desktop and the file spell it; "slate" is blue, "yellow" orange.
std::optional<AccentColor> parse_accent(std::string_view text);

// The accent in force for a stored choice when the desktop's is not known: blue.
AccentColor accent_or_blue(std::optional<AccentColor> accent);

// The accent's colour on a theme.
Rgb accent_colour(AccentColor accent, Theme theme);

// The theme in force for the settings, the desktop's appearance and the local hour.
Theme settings_theme(const Settings& settings, bool system_dark, int local_hour);

} // namespace pomeli
