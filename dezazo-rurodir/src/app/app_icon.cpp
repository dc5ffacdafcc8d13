// The application icon designs' names and their built-in PNG pictures.
#include "dezazo-rurodir/src/app/app_icon.hpp"

namespace pomeli {

// Generated from assets/icons by the build.
namespace app_icon_data {
// Maps an icon design to a fixed name or, with a size, to picture bytes linked into the program,
// so neither lookup reads a file. Both fall back to segno_minimo for a value outside the listed
// designs. The returned views point at static storage: callers may keep them and must not free
// them.
extern const unsigned char segno_minimo_256[];
// An array declared without a bound has no sizeof here, so its length comes separately.
extern const std::size_t segno_minimo_256_size;
extern const unsigned char segno_minimo_512[];
extern const std::size_t segno_minimo_512_size;
extern const unsigned char gnomo_256[];
extern const std::size_t gnomo_256_size;
extern const unsigned char gnomo_512[];
extern const std::size_t gnomo_512_size;
extern const unsigned char mostriciattolo_256[];
extern const std::size_t mostriciattolo_256_size;
extern const unsigned char mostriciattolo_512[];
extern const std::size_t mostriciattolo_512_size;
} // namespace app_icon_data

namespace {

// The size must belong to the same array, or the span overruns it or cuts the picture short.
std::span<const std::byte> bytes(const unsigned char* data, std::size_t size) {
    return std::as_bytes(std::span(data, size));
}

} // namespace

std::string_view app_icon_name(AppIcon icon) {
    switch (icon) {
    case AppIcon::segno_minimo:
        return "segno-minimo";
    case AppIcon::gnomo:
        return "gnomo";
    case AppIcon::mostriciattolo:
        return "mostriciattolo";
    }
    return "segno-minimo";
}

std::span<const std::byte> app_icon_png(AppIcon icon, AppIconSize size) {
    using namespace app_icon_data;
    // Every size other than px512 selects the 256 picture.
    const bool large = size == AppIconSize::px512;
    switch (icon) {
    case AppIcon::segno_minimo:
        return large ? bytes(segno_minimo_512, segno_minimo_512_size)
                     : bytes(segno_minimo_256, segno_minimo_256_size);
    case AppIcon::gnomo:
        return large ? bytes(gnomo_512, gnomo_512_size) : bytes(gnomo_256, gnomo_256_size);
    case AppIcon::mostriciattolo:
        return large ? bytes(mostriciattolo_512, mostriciattolo_512_size)
                     : bytes(mostriciattolo_256, mostriciattolo_256_size);
    }
    // Reached only for an unlisted design; even a px512 request gets the 256 picture here.
    return bytes(segno_minimo_256, segno_minimo_256_size);
}

} // namespace pomeli
