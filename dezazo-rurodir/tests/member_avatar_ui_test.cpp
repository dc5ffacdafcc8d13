// A member's avatar: the store's picture when it has one for the member's avatar, else a disc in
// the given colour with the member's initials in the text colour.
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"

#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pomeli {
namespace {

// Paints one avatar into a small transparent image and judges it by its pixels. Each test fills an
// AvatarStore, passes it to painted(), then samples single points or searches the whole image with
// holds_colour(). The disc and text colours differ from each other and from the green test
// picture, so a colour found tells which part was drawn.
constexpr Rgb disc_colour = 0x336699;
constexpr Rgb text_colour = 0xffffff;
const std::string member_uri = "mxc://example.org/anna";

// The image starts transparent, so a pixel that nothing painted keeps alpha 0. The painter is
// ended before the return so that the drawing is complete.
QImage painted(const AvatarStore& store, std::string_view uri, std::string_view name) {
    QImage image(40, 40, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint_member_avatar(painter, QRectF(0, 0, 40, 40), store, uri, name, disc_colour, text_colour);
    painter.end();
    return image;
}

// Only exact matches count: pixels blended at a smoothed edge do not, so one fully covered pixel
// is needed.
bool holds_colour(const QImage& image, QColor colour) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == colour)
                return true;
    return false;
}

TEST(MemberAvatar, APictureInTheStoreIsDrawnInsteadOfInitials) {
    AvatarStore store = new_avatar_store();
    // A green picture: no pixel of the disc's or the initials' colour may show.
    store.ready.emplace(member_uri,
                        rgba_picture(2, 2,
                                     std::vector<std::uint8_t>{0, 200, 0, 255, 0, 200, 0, 255, 0,
                                                               200, 0, 255, 0, 200, 0, 255}));
    const QImage image = painted(store, member_uri, "Anna");
    EXPECT_EQ(image.pixelColor(20, 20), QColor(0, 200, 0));
    EXPECT_FALSE(holds_colour(image, to_colour(disc_colour)));
    // The corner lies about 28 pixels from the centre, beyond the disc's radius of 20.
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "the picture is cut to a disc";
}

TEST(MemberAvatar, WithoutAPictureADiscShowsTheInitials) {
    struct Case {
        const char* name;
        std::string uri;
        bool known_without_picture;
    };
    const Case cases[] = {
        {"no avatar at all", "", false},
        {"an avatar not loaded yet", member_uri, false},
        {"an avatar known to have no picture", member_uri, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AvatarStore store = new_avatar_store();
        // A null entry means the store knows the avatar but has no picture for it, which must look
        // the same as no entry.
        if (c.known_without_picture)
            store.ready.emplace(c.uri, nullptr);
        const QImage image = painted(store, c.uri, "anna");
        // This point is 14 pixels left of the centre: inside the disc, but clear of the letters.
        EXPECT_EQ(image.pixelColor(6, 20), to_colour(disc_colour));
        EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "the disc is round";
        EXPECT_TRUE(holds_colour(image, to_colour(text_colour))) << "the initials are drawn";
    }
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
