// settings.json: reading it field by field, writing it in its fixed form.
#include "dezazo-rurodir/src/settings/settings_file.hpp"

#include "dezazo-rurodir/src/settings/preference_file.hpp"
#include "matrix-client/src/core/json_limits.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace pomeli {
namespace {

// The file holds eight short values; anything much larger was not written by the program.
constexpr std::size_t settings_file_limit = 64 * 1024;

// Turns the settings record into JSON text and back, and resolves stored choices into values the
// interface can use. Loading hands the size-limited file text to parse_settings, which starts from
// a default record and replaces only what the text usably supplies. Saving runs the other way,
// through settings_json to a whole-file replacement. Enumerations are stored as names, and a
// name's index in these arrays is its enumerator's value, so reading and writing both depend on
// the arrays keeping the order of the enums.
constexpr std::array<std::string_view, theme_count> theme_names{"light", "day", "dark", "night"};
constexpr std::array<std::string_view, accent_count> accent_names{"blue", "teal", "green", "orange",
                                                                  "red",  "pink", "purple"};
constexpr std::array<std::string_view, 3> auto_night_names{"off", "schedule", "system"};
constexpr std::array<std::string_view, 3> font_names{"sans", "serif", "mono"};
constexpr std::array<std::string_view, 3> icon_names{"segno-minimo", "gnomo", "mostriciattolo"};

using nlohmann::json;

// The pointer refers into `object`, so it is valid only while that JSON value lives unchanged.
// Null covers both a missing member and one of another type.
const std::string* string_member(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return nullptr;
    return it->get_ptr<const std::string*>();
}

bool bool_member(const json& object, const char* key, bool fallback) {
    const auto it = object.find(key);
    // The type test must come first, because get<bool> throws on a value that is not a boolean.
    // The number 1 or the string "true" therefore gives the fallback.
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The index of a member's string among `names`, or nothing.
template <std::size_t N>
std::optional<std::size_t> named_member(const json& object, const char* key,
                                        const std::array<std::string_view, N>& names) {
    const std::string* text = string_member(object, key);
    if (!text)
        return std::nullopt;
    // The match is exact and case-sensitive: "dark" gives 2 among the theme names, "Dark" gives
    // nothing.
    for (std::size_t i = 0; i < N; ++i)
        if (*text == names[i])
            return i;
    return std::nullopt;
}

// A local account ID as the file writes it: plain decimal digits, no sign, no leading zero.
std::optional<domain::AccountId> decimal_id(std::string_view text) {
    // "0" passes but "07" does not, so every ID has one spelling and two different keys cannot
    // name the same account.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    domain::AccountId value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<domain::AccountId>(c - '0');
        // Tests value * 10 + digit against the maximum before computing it, since the sum itself
        // could wrap. With a maximum of 255 and value 25, digit 5 compares 25 with 25 and passes,
        // while digit 6 compares 25 with 24 and is refused.
        if (value > (std::numeric_limits<domain::AccountId>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

Settings parse_settings(std::string_view text) {
    Settings settings;
    const auto root = mx::parse_json_limited(text);
    if (!root || !root->is_object())
        return settings;
    const json& object = *root;
    // "system" is not among the names, so it ends in the reset branch together with missing and
    // unknown values.
    if (const auto theme = named_member(object, "theme", theme_names))
        settings.theme = static_cast<Theme>(*theme);
    else
        settings.theme.reset();
    // A missing or non-string accent leaves the default blue, "system" clears the choice, and an
    // unknown name becomes blue, not the desktop's accent.
    if (const std::string* accent = string_member(object, "accent")) {
        if (*accent == "system")
            settings.accent.reset();
        else
            settings.accent = parse_accent(*accent).value_or(AccentColor::blue);
    }
    settings.debug = bool_member(object, "debug", settings.debug);
    settings.read_receipts = bool_member(object, "read_receipts", settings.read_receipts);
    settings.hide_deleted = bool_member(object, "hide_deleted", settings.hide_deleted);
    // Index 0 stands in for a missing or unknown name, so the first entry of each of these three
    // arrays has to be the default.
    settings.auto_night =
        static_cast<AutoNight>(named_member(object, "auto_night", auto_night_names).value_or(0));
    settings.font = static_cast<FontChoice>(named_member(object, "font", font_names).value_or(0));
    settings.icon = static_cast<AppIcon>(named_member(object, "icon", icon_names).value_or(0));
    if (const auto it = object.find("notifications"); it != object.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) {
            // A bad key or value drops only its own entry; the remaining accounts are still read.
            const auto account = decimal_id(key);
            if (!account || !value.is_object())
                continue;
            const NotificationSwitches defaults;
            // An empty object still creates an entry holding the defaults, and settings_json will
            // write that entry out again.
            settings.notifications[*account] = NotificationSwitches{
                bool_member(value, "on", defaults.on), bool_member(value, "count", defaults.count)};
        }
    }
    return settings;
}

std::string settings_json(const Settings& s) {
    // The ordered variant keeps insertion order, where plain json sorts its keys, so the order of
    // these assignments is the order in the file.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["theme"] = s.theme ? theme_names[std::to_underlying(*s.theme)] : "system";
    out["accent"] = s.accent ? accent_names[std::to_underlying(*s.accent)] : "system";
    out["debug"] = s.debug;
    out["read_receipts"] = s.read_receipts;
    out["auto_night"] = auto_night_names[std::to_underlying(s.auto_night)];
    out["font"] = font_names[std::to_underlying(s.font)];
    out["icon"] = icon_names[std::to_underlying(s.icon)];
    out["hide_deleted"] = s.hide_deleted;
    if (!s.notifications.empty()) {
        nlohmann::ordered_json switches = nlohmann::ordered_json::object();
        // The library reads a braced list of pairs that each begin with a string as an object, not
        // as an array of arrays.
        for (const auto& [account, chosen] : s.notifications)
            switches[std::to_string(account)] = {{"on", chosen.on}, {"count", chosen.count}};
        out["notifications"] = std::move(switches);
    }
    return out.dump();
}

NotificationSwitches notification_switches(const Settings& settings, domain::AccountId account) {
    const auto it = settings.notifications.find(account);
    return it == settings.notifications.end() ? NotificationSwitches{} : it->second;
}

Settings load_settings(const std::filesystem::path& config_dir) {
    const auto text = read_preference_file(config_dir / settings_file_name, settings_file_limit);
    if (!text)
        return Settings{};
    return parse_settings(*text);
}

std::expected<void, std::string> save_settings(const Settings& settings,
                                               const std::filesystem::path& config_dir) {
    return replace_preference_file(config_dir, settings_file_name, settings_json(settings));
}

std::optional<AccentColor> parse_accent(std::string_view text) {
    // The aliases are not kept: "slate" is read as blue, and the next save writes "blue".
    if (text == "slate")
        return AccentColor::blue;
    if (text == "yellow")
        return AccentColor::orange;
    for (std::size_t i = 0; i < accent_names.size(); ++i)
        if (text == accent_names[i])
            return static_cast<AccentColor>(i);
    return std::nullopt;
}

AccentColor accent_or_blue(std::optional<AccentColor> accent) {
    return accent.value_or(AccentColor::blue);
}

Rgb accent_colour(AccentColor accent, Theme theme) {
    return palette_of_theme(theme, std::to_underlying(accent)).accent;
}

Theme settings_theme(const Settings& settings, bool system_dark, int local_hour) {
    return effective_theme(settings.theme, settings.auto_night, local_hour, system_dark);
}

} // namespace pomeli
