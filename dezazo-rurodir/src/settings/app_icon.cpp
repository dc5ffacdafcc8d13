// The application icon designs' names and their built-in PNG pictures.
#include "dezazo-rurodir/src/settings/app_icon.hpp"

namespace pomeli {

// Generated from assets/icons by the build.
namespace app_icon_data {
extern const unsigned char segno_minimo_64[];
extern const std::size_t segno_minimo_64_size;
extern const unsigned char gnomo_64[];
extern const std::size_t gnomo_64_size;
extern const unsigned char mostriciattolo_64[];
extern const std::size_t mostriciattolo_64_size;
extern const unsigned char segno_minimo_256[];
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
    struct Pictures {
        std::span<const std::byte> px64, px256, px512;
    };
    const auto pictures = [&]() -> Pictures {
        switch (icon) {
        case AppIcon::segno_minimo:
            break;
        case AppIcon::gnomo:
            return {bytes(gnomo_64, gnomo_64_size), bytes(gnomo_256, gnomo_256_size),
                    bytes(gnomo_512, gnomo_512_size)};
        case AppIcon::mostriciattolo:
            return {bytes(mostriciattolo_64, mostriciattolo_64_size),
                    bytes(mostriciattolo_256, mostriciattolo_256_size),
                    bytes(mostriciattolo_512, mostriciattolo_512_size)};
        }
        return {bytes(segno_minimo_64, segno_minimo_64_size),
                bytes(segno_minimo_256, segno_minimo_256_size),
                bytes(segno_minimo_512, segno_minimo_512_size)};
    }();
    switch (size) {
    case AppIconSize::px64:
        return pictures.px64;
    case AppIconSize::px256:
        return pictures.px256;
    case AppIconSize::px512:
        return pictures.px512;
    }
    return pictures.px256;
}

} // namespace pomeli
