// The colour and size record every view of the window draws with: one base record per
// effective theme, the accent override and the font setting.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace pomeli {

// A colour is 0x00RRGGBB, always drawn fully opaque.
using Rgb = std::uint32_t;

// Five layout metrics and fourteen colours, in this order. The sign-in view and its fields
// take a copy of the same record as the window's columns.
struct Palette {
    float window_width;
    float window_height;
    float column_width;
    float bar_height;
    float rail_width;
    Rgb background;
    Rgb text;
    Rgb muted_text;
    Rgb accent;
    Rgb colour_4;
    Rgb colour_5;
    Rgb selected;
    Rgb border;
    Rgb rail;
    Rgb inactive;
    Rgb colour_10;
    Rgb danger;
    Rgb on_accent;
    Rgb on_avatar;

    friend bool operator==(const Palette&, const Palette&) = default;
};

// The sign-in screens know the same record by this name.
using ThemePalette = Palette;

// An effective theme. Accents: 0 blue (the theme's own), 1 teal, 2 green, 3 orange, 4 red,
// 5 pink, 6 purple; anything above 6 counts as purple.
enum class Theme : std::uint8_t {
    light = 0,
    day = 1,
    dark = 2,
    night = 3,
};

// The base record of a theme with the accent override applied. A theme number above 3 is
// not one the settings can hold; it gets the light record rather than reading past the table.
Palette palette_of_theme(Theme theme, std::uint8_t accent);

// What a view created before any theme was applied starts from: light, its own blue accent.
Palette default_palette();

bool is_dark_theme(Theme theme);

// 0 "DejaVu Sans", 1 "DejaVu Serif", 2 and above "DejaVu Sans Mono".
std::string_view font_family(std::uint8_t font);

// The window's text size; the font setting changes only the family.
inline constexpr int text_size_px = 14;
// One rem of the layout, in logical pixels.
inline constexpr float rem = 16.0f;

// The two process-wide bytes the Shell writes and every view that builds a palette or picks
// a font reads: the effective accent and the font setting.
struct ThemeCells {
    std::atomic<std::uint8_t> accent{0};
    std::atomic<std::uint8_t> font{0};
};
ThemeCells& theme_cells();

} // namespace pomeli
