// Image decoding: which types are decoded at all, the size and pixel limits checked before
// decoding, hostile files refused with the right code, pictures fitted into their bounds, and
// the pool variant's checks and cancellation.
#include "zidaru-zozado/src/media/image_decoding.hpp"

#include "zidaru-zozado/tests/support/engine_runtime.hpp"
#include "zidaru-zozado/tests/support/test_images.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <atomic>
#include <memory>
#include <string>

namespace pomeli::engine {
namespace {

using test::Bytes;
using test::encoded_image;

// Drives the image decoder from the outside, with pictures encoded on the spot, cut short or given
// a forged header. The synchronous decode_image_now carries the tables of good and bad input,
// while decode_image runs on the blocking pool of an engine runtime. Mapping the declared type,
// sniffing the bytes and computing the fitted size are checked first, as functions of their own.
// The ticket built here carries a shared atomic flag: zero lets a decode run, one makes it answer
// cancelled. A result holds either a picture or a MediaFailure, so its state is asserted before
// either is read.
RequestTicket ticket(bool cancelled = false) {
    RequestTicket t;
    t.key = {"!room:example.org", 1};
    t.cancel = std::make_shared<std::atomic<std::uint8_t>>(cancelled ? 1 : 0);
    return t;
}

TEST(ImageKinds, OnlyTheFourExactTypesAreImages) {
    EXPECT_EQ(image_kind_from_mime("image/png"), ImageKind::png);
    EXPECT_EQ(image_kind_from_mime("image/jpeg"), ImageKind::jpeg);
    EXPECT_EQ(image_kind_from_mime("image/gif"), ImageKind::gif);
    EXPECT_EQ(image_kind_from_mime("image/webp"), ImageKind::webp);
    // The match is on the whole string: a parameter, capitals, the alias image/jpg or one trailing
    // space is enough to miss.
    for (const char* other : {"image/png; charset=binary", "IMAGE/PNG", "image/bmp",
                              "image/svg+xml", "image/jpg", "", "image/png "}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(image_kind_from_mime(other));
        // The bytes are a sound PNG, so the declared type alone causes the refusal. It gets
        // unusable, while an accepted type over bytes that do not fit it gets undecodable further
        // down.
        const auto refused = decode_image_now(encoded_image(4, 4, "PNG"), other, full_bounds);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), MediaFailure::unusable);
    }
}

TEST(ImageKinds, TheBytesTellTheirFormat) {
    EXPECT_EQ(sniff_image_kind(encoded_image(4, 4, "PNG")), ImageKind::png);
    EXPECT_EQ(sniff_image_kind(encoded_image(4, 4, "JPEG")), ImageKind::jpeg);
    EXPECT_EQ(sniff_image_kind(encoded_image(4, 4, "WEBP")), ImageKind::webp);
    EXPECT_EQ(sniff_image_kind(test::gif_with_screen(1, 1)), ImageKind::gif);
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
    // Nothing comes back for text, for a format outside the four or for no bytes, so the result
    // has to be tested before the kind is used.
    EXPECT_FALSE(sniff_image_kind(Bytes(svg.begin(), svg.end())));
    EXPECT_FALSE(sniff_image_kind(encoded_image(4, 4, "BMP")));
    EXPECT_FALSE(sniff_image_kind({}));
}

TEST(ImageFitting, PicturesShrinkIntoTheirBoundsKeepingTheirShape) {
    struct Case {
        std::uint32_t width, height;
        ImageBounds bounds;
        std::uint32_t want_width, want_height;
    };
    // Both sides are scaled by the smaller of the two ratios, and neither falls below one pixel.
    // With preview bounds of 320 x 240, 641 x 480 is scaled by 320/641: the height comes to 239.6
    // and is given as 240, so cutting off the fraction would break this row. 1 x 10000 is scaled
    // by 240/10000, which would leave a width of 0.024, held at 1. A picture already inside its
    // bounds keeps its size.
    const Case cases[] = {
        {4000, 3000, preview_bounds, 320, 240}, {4000, 3000, full_bounds, 4000, 3000},
        {8000, 1000, full_bounds, 4096, 512},   {1, 10000, preview_bounds, 1, 240},
        {320, 240, preview_bounds, 320, 240},   {10000, 1, preview_bounds, 320, 1},
        {641, 480, preview_bounds, 320, 240},   {3, 1, {2, 2}, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto got = fitted_size(c.width, c.height, c.bounds);
        EXPECT_EQ(got.width, c.want_width);
        EXPECT_EQ(got.height, c.want_height);
    }
}

TEST(ImageDecoding, DecodedPicturesAreFittedRgba) {
    struct Case {
        int width, height;
        const char* format;
        const char* type;
        ImageBounds bounds;
        std::uint32_t want_width, want_height;
    };
    const Case cases[] = {
        {640, 480, "PNG", "image/png", preview_bounds, 320, 240},
        {640, 480, "PNG", "image/png", full_bounds, 640, 480},
        {1000, 500, "JPEG", "image/jpeg", preview_bounds, 320, 160},
        {300, 200, "WEBP", "image/webp", preview_bounds, 300, 200},
        {1, 3000, "PNG", "image/png", preview_bounds, 1, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width));
        const auto got =
            decode_image_now(encoded_image(c.width, c.height, c.format), c.type, c.bounds);
        ASSERT_TRUE(got) << static_cast<int>(got.error());
        EXPECT_EQ(got->width, c.want_width);
        EXPECT_EQ(got->height, c.want_height);
        // Four bytes a pixel with no padding between rows: 320 x 240 gives 307200. This is
        // asserted because the lines below index into the buffer.
        ASSERT_EQ(got->rgba.size(), std::size_t{c.want_width} * c.want_height * 4);
        // The fill colour survives, to within the lossy formats' error, opaque.
        EXPECT_NEAR(got->rgba[0], 40, 6);
        EXPECT_NEAR(got->rgba[1], 120, 6);
        EXPECT_NEAR(got->rgba[2], 200, 6);
        EXPECT_EQ(got->rgba[3], 255);
    }

    const auto gif = decode_image_now(test::gif_with_screen(1, 1), "image/gif", preview_bounds);
    ASSERT_TRUE(gif);
    EXPECT_EQ(gif->width, 1u);
}

TEST(ImageDecoding, HostileFilesAreRefusedWithinTheirLimits) {
    Bytes truncated_jpeg = encoded_image(200, 200, "JPEG");
    truncated_jpeg.resize(truncated_jpeg.size() * 2 / 3);
    Bytes truncated_png = encoded_image(200, 200, "PNG");
    truncated_png.resize(truncated_png.size() / 2);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* type;
        MediaFailure want;
    };
    // The pixel limit is on the product: 8000 x 5000 is 40,000,000 and passes, one more row makes
    // 40,008,000 and is too_large. The last case is all zeros and no PNG either; that it gets
    // too_large shows the byte count being looked at before the content. A cut-off file yields a
    // failure, not a partial picture.
    const Case cases[] = {
        {"PNG claiming 100000 x 100000", test::png_header_claiming(100000, 100000), "image/png",
         MediaFailure::too_large},
        {"PNG claiming 8000 x 5001", test::png_header_claiming(8000, 5001), "image/png",
         MediaFailure::too_large},
        // Exactly the pixel limit passes the header check; the missing rows then fail.
        {"PNG claiming 8000 x 5000", test::png_header_claiming(8000, 5000), "image/png",
         MediaFailure::undecodable},
        {"GIF bomb", test::gif_with_screen(65535, 65535), "image/gif", MediaFailure::too_large},
        {"truncated JPEG", truncated_jpeg, "image/jpeg", MediaFailure::undecodable},
        {"truncated PNG", truncated_png, "image/png", MediaFailure::undecodable},
        {"WebP declared PNG", encoded_image(50, 50, "WEBP"), "image/png",
         MediaFailure::undecodable},
        {"WebP declared JPEG", encoded_image(50, 50, "WEBP"), "image/jpeg",
         MediaFailure::undecodable},
        {"PNG declared JPEG", encoded_image(50, 50, "PNG"), "image/jpeg",
         MediaFailure::undecodable},
        {"empty", {}, "image/png", MediaFailure::undecodable},
        {"text", Bytes(100, 'x'), "image/webp", MediaFailure::undecodable},
        {"over 25 MiB", Bytes(max_encoded_image_bytes + 1, 0), "image/png",
         MediaFailure::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = decode_image_now(c.bytes, c.type, full_bounds);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
    }
}

TEST(ImageDecoding, OnThePoolTheCheapChecksComeFirstAndCancellationWins) {
    test::EngineRuntime engine;
    const auto pool = engine.runtime().blocking_executor();
    auto got = engine.run(
        decode_image(pool, encoded_image(64, 48, "PNG"), "image/png", preview_bounds, ticket()));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->width, 64u);

    // The picture is the one that decoded just above, so only the raised flag can account for the
    // refusal.
    got = engine.run(decode_image(pool, encoded_image(64, 48, "PNG"), "image/png", preview_bounds,
                                  ticket(true)));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MediaFailure::cancelled);

    got = engine.run(decode_image(pool, Bytes(max_encoded_image_bytes + 1, 0), "image/png",
                                  preview_bounds, ticket()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MediaFailure::too_large);

    // The flag is raised after the ticket exists, through the shared pointer, and the synchronous
    // call gets the ticket by address. The earlier calls leave that argument out.
    auto cancelled = ticket();
    cancelled.cancel->store(1);
    EXPECT_EQ(decode_image_now(encoded_image(8, 8, "PNG"), "image/png", preview_bounds, &cancelled)
                  .error(),
              MediaFailure::cancelled);
}

} // namespace
} // namespace pomeli::engine
