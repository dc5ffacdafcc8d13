// The four base palettes and the accent table.
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <array>
#include <utility>

namespace pomeli {
namespace {

constexpr std::array<Palette, 4> base_palettes{{
    // light
    {1120, 760, 320, 64, 72, 0xFFFFFF, 0x17231B, 0x46604E, 0x1264AA, 0xE9F0EB, 0xD9FDD3, 0xE9F5EC,
     0xE4EAE6, 0xF1F4F2, 0xE9EFEB, 0xD0EAD8, 0xB43030, 0xFFFFFF, 0x101B14},
    // day
    {1120, 760, 320, 64, 72, 0xFFFFFF, 0x111512, 0x47514A, 0x0B5CAD, 0xF4F6F5, 0xD2F6DD, 0xE7F3EA,
     0xD5DCD7, 0xF1F3F2, 0xE6EAE7, 0xCDE9D6, 0xB00020, 0xFFFFFF, 0x101B14},
    // dark
    {1120, 760, 320, 64, 72, 0x17231B, 0xE5EFE8, 0xB4C9BA, 0x80C8FF, 0x101B14, 0x244436, 0x25402F,
     0x425C4B, 0x203226, 0x26372C, 0x254D34, 0xFFB3B3, 0x101922, 0x101B14},
    // night
    {1120, 760, 320, 64, 72, 0x0B0F0C, 0xE8EEEA, 0xA9B9AE, 0x7CC4FF, 0x000000, 0x16301F, 0x16251B,
     0x3A4B3F, 0x141C17, 0x1A241D, 0x1B412A, 0xFFB3B3, 0x000000, 0x101B14},
}};

// One accent in two shades: `light` goes on the light and day themes, `dark` on dark and night.
struct AccentColours {
    Rgb light;
    Rgb dark;
};

// Indices 1 to 6; blue (0) keeps each theme's own accent.
constexpr std::array<AccentColours, 6> accent_colours{{
    {0x0B6B63, 0x5FD3C4}, // teal
    {0x1B6E2D, 0x84DC90}, // green
    {0x9A4400, 0xFFB067}, // orange
    {0xB3261E, 0xFF9A94}, // red
    {0xA8205F, 0xFF8FC0}, // pink
    {0x6A3DB0, 0xC4A5FF}, // purple
}};

} // namespace

// A value outside the enumerators falls past the switch and counts as light.
bool is_dark_theme(Theme theme) {
    switch (theme) {
    case Theme::light:
    case Theme::day:
        return false;
    case Theme::dark:
    case Theme::night:
        return true;
    }
    return false;
}

Palette palette_of_theme(Theme theme, std::uint8_t accent) {
    // Replacing the theme itself, not just the index, also makes the dark test below agree with
    // the light record: theme 7 gets the light record and the light shade.
    if (std::to_underlying(theme) >= base_palettes.size())
        theme = Theme::light;
    Palette palette = base_palettes[std::to_underlying(theme)];
    if (accent == 0)
        return palette;
    // The table has no entry for 0, which must have returned above or the index would be -1.
    // Accent 3 reads index 2, orange; accent 9 is held to 6 and reads index 5, purple.
    const auto& colours = accent_colours[(accent > 6 ? 6 : accent) - 1];
    palette.accent = is_dark_theme(theme) ? colours.dark : colours.light;
    return palette;
}

Palette default_palette() {
    return base_palettes[std::to_underlying(Theme::light)];
}

std::string_view font_family(std::uint8_t font) {
    switch (font) {
    case 0:
        return "DejaVu Sans";
    case 1:
        return "DejaVu Serif";
    default:
        return "DejaVu Sans Mono";
    }
}

// Built on the first call and shared by all callers. Each byte is atomic by itself, but the two
// are not read or written as a pair.
ThemeCells& theme_cells() {
    static ThemeCells cells;
    return cells;
}

} // namespace pomeli
