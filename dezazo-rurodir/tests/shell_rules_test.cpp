// The window title and the effective theme rule.
#include "dezazo-rurodir/src/theme/window_rules.hpp"

#include <gtest/gtest.h>

namespace pomeli {
namespace {

TEST(DisplayTitle, NameWithUserIdOrTheUserIdAlone) {
    // A null identity gives the program's own name, so a caller may ask for a title before any
    // session exists.
    EXPECT_EQ(display_title(nullptr), "Pomeli");
    struct Case {
        const char* name;
        std::optional<std::string> display_name;
        std::string want;
    };
    // The name counts only when it adds something: three spaces are treated as no name, and a name
    // equal to the ID is not written twice as "@anna:x.org (@anna:x.org)".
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
        std::optional<Theme> theme;
        AutoNight auto_night;
        int hour;
        bool dark;
        Theme want;
    };
    using enum Theme;
    using enum AutoNight;
    // With the schedule, night covers 20:00 up to but not including 07:00, and it overrides the
    // chosen theme: light at hour 20 gives night. Only hours are passed, so 06:59 is tested as 6.
    // With no theme chosen and auto night off, the desktop's appearance picks light or dark.
    const Case cases[] = {
        {"system, light", std::nullopt, off, 12, false, light},
        {"system, dark", std::nullopt, off, 12, true, dark},
        {"schedule at 06:59", day, schedule, 6, false, night},
        {"schedule at 07:00", day, schedule, 7, false, day},
        {"schedule at 20:00", light, schedule, 20, false, night},
        {"follow the desktop, dark", day, AutoNight::system, 12, true, night},
        {"follow the desktop, light", day, AutoNight::system, 12, false, day},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(effective_theme(c.theme, c.auto_night, c.hour, c.dark), c.want);
    }
}

} // namespace
} // namespace pomeli
