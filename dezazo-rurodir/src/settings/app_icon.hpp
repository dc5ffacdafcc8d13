// The three application icon designs a user can choose, and the PNG pictures of each that the
// program carries for its desktop entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pomeli {

enum class AppIcon : std::uint8_t { segno_minimo = 0, gnomo = 1, mostriciattolo = 2 };

// The sizes, in pixels, of the square pictures kept for every design: the settings page shows
// the smallest, the desktop entry installs the others.
enum class AppIconSize : std::uint16_t { px64 = 64, px256 = 256, px512 = 512 };

std::string_view app_icon_name(AppIcon icon);

// The PNG file of `icon` at `size`, as carried inside the program.
std::span<const std::byte> app_icon_png(AppIcon icon, AppIconSize size);

} // namespace pomeli
