// The window title and the effective theme rule.
#include "dezazo-rurodir/src/app/shell_rules.hpp"

#include <gtest/gtest.h>

namespace pomeli {
namespace {

TEST(DisplayTitle, NameWithUserIdOrTheUserIdAlone) {
    EXPECT_EQ(display_title(nullptr), "Pomeli");
    struct Case {
        const char* name;
        std::optional<std::string> display_name;
        std::string want;
    };
    const Case cases[] = {
        {"name and ID", "Anna", "Anna (@anna:x.org)"},
        {"blank name", "   ", "@anna:x.org"},
        {"name equal to the ID", "@anna:x.org", "@anna:x.org"},
        {"no name", std::nullopt, "@anna:x.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionIdentity identity{"@anna:x.org", c.display_name};
        EXPECT_EQ(display_title(&identity), c.want);
    }
}

TEST(EffectiveTheme, SettingsScheduleAndAppearance) {
    struct Case {
        const char* name;
        std::uint8_t theme;
        std::uint8_t auto_night;
        int hour;
        bool dark;
        std::uint8_t want;
    };
    constexpr Case cases[] = {
        {"system, light", theme_system, 0, 12, false, 0},
        {"system, dark", theme_system, 0, 12, true, 2},
        {"schedule at 06:59", 1, 1, 6, false, 3},
        {"schedule at 07:00", 1, 1, 7, false, 1},
        {"schedule at 20:00", 0, 1, 20, false, 3},
        {"follow the desktop, dark", 1, 2, 12, true, 3},
        {"follow the desktop, light", 1, 2, 12, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(effective_theme(c.theme, c.auto_night, c.hour, c.dark), c.want);
    }
}

} // namespace
} // namespace pomeli
