// The theme palettes: base colours per theme, the accent override and the font setting.
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <gtest/gtest.h>

namespace pomeli {
namespace {

TEST(Palette, AccentOverrideFollowsThemeLightness) {
    struct Case {
        const char* name;
        std::uint8_t theme;
        std::uint8_t accent;
        Rgb want;
    };
    constexpr Case cases[] = {
        {"dark keeps its own blue", theme_dark, 0, 0x80C8FF},
        {"dark orange", theme_dark, 3, 0xFFB067},
        {"day purple", theme_day, 6, 0x6A3DB0},
        {"accent 9 counts as purple", theme_day, 9, 0x6A3DB0},
        {"night keeps its own blue", theme_night, 0, 0x7CC4FF},
        {"day red", theme_day, 4, 0xB3261E},
        {"dark accent 9 is purple", theme_dark, 9, 0xC4A5FF},
        {"light teal", theme_light, 1, 0x0B6B63},
        {"night pink", theme_night, 5, 0xFF8FC0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(palette_of_theme(c.theme, c.accent).accent, c.want);
    }
}

TEST(Palette, OnlyTheAccentChangesWithTheOverride) {
    for (std::uint8_t theme = 0; theme < 4; ++theme) {
        auto own = palette_of_theme(theme, 0);
        auto other = palette_of_theme(theme, 2);
        other.accent = own.accent;
        EXPECT_EQ(own, other);
    }
}

TEST(Palette, MetricsAreTheSameInEveryTheme) {
    for (std::uint8_t theme = 0; theme < 4; ++theme) {
        auto p = palette_of_theme(theme, 0);
        EXPECT_EQ(p.window_width, 1120.0f);
        EXPECT_EQ(p.window_height, 760.0f);
        EXPECT_EQ(p.column_width, 320.0f);
        EXPECT_EQ(p.bar_height, 64.0f);
        EXPECT_EQ(p.rail_width, 72.0f);
    }
}

TEST(Palette, BaseColoursOfEachTheme) {
    EXPECT_EQ(palette_of_theme(theme_light, 0).background, 0xFFFFFFu);
    EXPECT_EQ(palette_of_theme(theme_day, 0).text, 0x111512u);
    EXPECT_EQ(palette_of_theme(theme_dark, 0).background, 0x17231Bu);
    EXPECT_EQ(palette_of_theme(theme_night, 0).on_accent, 0x000000u);
    EXPECT_EQ(palette_of_theme(theme_night, 0).danger, 0xFFB3B3u);
    EXPECT_EQ(default_palette().accent, 0x1264AAu);
    // A theme number the settings cannot hold reads as light instead of past the table.
    EXPECT_EQ(palette_of_theme(200, 0), default_palette());
}

TEST(Palette, FontFamilyOfTheSetting) {
    EXPECT_EQ(font_family(0), "DejaVu Sans");
    EXPECT_EQ(font_family(1), "DejaVu Serif");
    EXPECT_EQ(font_family(2), "DejaVu Sans Mono");
    EXPECT_EQ(font_family(5), "DejaVu Sans Mono");
}

} // namespace
} // namespace pomeli
