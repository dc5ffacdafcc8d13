// Image files as a sender uploads them, under each declared type: the bytes' own format is told
// from their first bytes, the header's size is checked before any pixel, and a picture that
// decodes fits its bounds with exactly four bytes per pixel.
//
// Input: a byte choosing the declared type and the bounds, then the file.
#include "zidaru-zozado/src/media/image_decoding.hpp"
#include "testing/fuzz/fuzz_support.hpp"

#include <array>
#include <string_view>

using namespace pomeli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::array<std::string_view, 5> types = {
        "image/png", "image/jpeg", "image/gif", "image/webp", "image/svg+xml"};
    if (size == 0)
        return 0;
    const auto type = types[data[0] % types.size()];
    const auto bounds = (data[0] & 0x80) != 0 ? engine::full_bounds : engine::preview_bounds;
    const std::span file(data + 1, size - 1);

    (void)engine::sniff_image_kind(file);
    const auto picture = engine::decode_image_now(file, type, bounds);
    if (type == "image/svg+xml")
        FUZZ_CHECK(!picture && picture.error() == engine::MediaFailure::unusable);
    if (!picture)
        return 0;
    FUZZ_CHECK(picture->width >= 1 && picture->width <= bounds.width);
    FUZZ_CHECK(picture->height >= 1 && picture->height <= bounds.height);
    FUZZ_CHECK(picture->rgba.size() == std::size_t{picture->width} * picture->height * 4);
    return 0;
}
