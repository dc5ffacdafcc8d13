// The theme palettes: base colours per theme, the accent override and the font setting.
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <gtest/gtest.h>

namespace pomeli {
namespace {

// Listed by hand: a new theme is covered by the loops below only once it is added here.
constexpr Theme every_theme[] = {Theme::light, Theme::day, Theme::dark, Theme::night};

TEST(Palette, AccentOverrideFollowsThemeLightness) {
    struct Case {
        const char* name;
        Theme theme;
        std::uint8_t accent;
        Rgb want;
    };
    // Accent 0 leaves the theme's own colour. Other numbers pick a colour in a shade that suits
    // the theme: purple is 0x6A3DB0 on day but 0xC4A5FF on dark. Accent 9 gives the same purple as
    // 6, so a number out of range still yields a colour.
    constexpr Case cases[] = {
        {"dark keeps its own blue", Theme::dark, 0, 0x80C8FF},
        {"dark orange", Theme::dark, 3, 0xFFB067},
        {"day purple", Theme::day, 6, 0x6A3DB0},
        {"accent 9 counts as purple", Theme::day, 9, 0x6A3DB0},
        {"night keeps its own blue", Theme::night, 0, 0x7CC4FF},
        {"day red", Theme::day, 4, 0xB3261E},
        {"dark accent 9 is purple", Theme::dark, 9, 0xC4A5FF},
        {"light teal", Theme::light, 1, 0x0B6B63},
        {"night pink", Theme::night, 5, 0xFF8FC0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(palette_of_theme(c.theme, c.accent).accent, c.want);
    }
}

TEST(Palette, OnlyTheAccentChangesWithTheOverride) {
    for (const Theme theme : every_theme) {
        auto own = palette_of_theme(theme, 0);
        auto other = palette_of_theme(theme, 2);
        // With the accents made equal, comparing the whole palettes shows that no other field
        // depends on the override.
        other.accent = own.accent;
        EXPECT_EQ(own, other);
    }
}

TEST(Palette, MetricsAreTheSameInEveryTheme) {
    for (const Theme theme : every_theme) {
        auto p = palette_of_theme(theme, 0);
        // Sizes are part of the palette, yet switching themes must not move the layout.
        EXPECT_EQ(p.window_width, 1120.0f);
        EXPECT_EQ(p.window_height, 760.0f);
        EXPECT_EQ(p.column_width, 320.0f);
        EXPECT_EQ(p.bar_height, 64.0f);
        EXPECT_EQ(p.rail_width, 72.0f);
    }
}

TEST(Palette, BaseColoursOfEachTheme) {
    EXPECT_EQ(palette_of_theme(Theme::light, 0).background, 0xFFFFFFu);
    EXPECT_EQ(palette_of_theme(Theme::day, 0).text, 0x111512u);
    EXPECT_EQ(palette_of_theme(Theme::dark, 0).background, 0x17231Bu);
    EXPECT_EQ(palette_of_theme(Theme::night, 0).on_accent, 0x000000u);
    EXPECT_EQ(palette_of_theme(Theme::night, 0).danger, 0xFFB3B3u);
    // The default palette is the light one, as the fallback check below also relies on.
    EXPECT_EQ(default_palette().accent, 0x1264AAu);
    // A theme number the settings cannot hold reads as light instead of past the table.
    EXPECT_EQ(palette_of_theme(static_cast<Theme>(200), 0), default_palette());
}

TEST(Palette, FontFamilyOfTheSetting) {
    EXPECT_EQ(font_family(0), "DejaVu Sans");
    EXPECT_EQ(font_family(1), "DejaVu Serif");
    EXPECT_EQ(font_family(2), "DejaVu Sans Mono");
    // A setting above the last known font gives the last one, so 5 reads like 2.
    EXPECT_EQ(font_family(5), "DejaVu Sans Mono");
}

} // namespace
} // namespace pomeli
