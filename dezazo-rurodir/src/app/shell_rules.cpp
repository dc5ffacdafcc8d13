// The window title and the effective theme rule.
#include "dezazo-rurodir/src/app/shell_rules.hpp"

#include <algorithm>

namespace pomeli {

std::string display_title(const SessionIdentity* identity) {
    if (!identity)
        return "Pomeli";
    const auto& name = identity->display_name;
    // An absent, empty or all-blank name counts as saying nothing; this test also guards the
    // dereference of `name` below.
    const bool says_something =
        name && std::any_of(name->begin(), name->end(), [](char c) {
            return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f';
        });
    if (says_something && *name != identity->user_id)
        return *name + " (" + identity->user_id + ")";
    return identity->user_id;
}

std::uint8_t effective_theme(std::uint8_t theme_setting, std::uint8_t auto_night, int local_hour,
                             bool dark) {
    const std::uint8_t base =
        theme_setting != theme_system ? theme_setting : static_cast<std::uint8_t>(dark ? 2 : 0);
    switch (auto_night) {
    case 0:
        return base;
    case 1:
        // The window wraps past midnight, hence "or": hours 20 to 23 and 0 to 6 give 3, even over
        // an explicit setting, while 7 and 19 keep `base`.
        return (local_hour >= 20 || local_hour < 7) ? 3 : base;
    default:
        return dark ? 3 : base;
    }
}

int local_hour(std::time_t now) {
    std::tm local{};
    // localtime_r fills this local struct, not the static one localtime shares between threads.
    localtime_r(&now, &local);
    return local.tm_hour;
}

} // namespace pomeli
