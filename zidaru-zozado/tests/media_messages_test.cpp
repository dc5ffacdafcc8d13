// Which media requests the media loop drops unanswered, and the send-image text bounds.
#include "zidaru-zozado/src/channel/media_messages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace pomeli::engine {
namespace {

// A cancelled ticket is one whose shared flag is 1. Room key and number are fixed, as the drop
// rule is tested only for cancellation and stop.
RequestTicket ticket(bool cancelled) {
    return RequestTicket{
        {"!r:x", 1}, std::make_shared<std::atomic<std::uint8_t>>(cancelled ? 1 : 0), 3};
}

TEST(MediaRequestTest, DroppedWhenCancelledOrStoppedExceptBackgroundFetchAndSendImage) {
    struct Case {
        std::string_view name;
        // A function instead of a finished request, so each check below builds a fresh one with
        // the cancel state it needs.
        std::function<MediaRequest(bool)> make;
        bool dropped_cancelled;
        bool dropped_stopped;
    };
    const Case cases[] = {
        {"image",
         [](bool c) {
             return MediaRequest{media_request::Image{ticket(c), "$e", ImageSize::full}};
         },
         true, true},
        {"video file",
         [](bool c) {
             return MediaRequest{media_request::VideoFile{ticket(c), "$e"}};
         },
         true, true},
        {"thumbnail",
         [](bool c) {
             return MediaRequest{media_request::Thumbnail{ticket(c), "$e"}};
         },
         true, true},
        // Its job starts even after the stop and ends as stopped by itself.
        {"background fetch",
         [](bool c) {
             return MediaRequest{media_request::BackgroundFetch{ticket(c), "$e", "mxc://x/y"}};
         },
         true, false},
        {"send image",
         [](bool) {
             // This request carries no ticket and so has nothing to cancel: both values of the
             // argument give the same request, and it is kept in either case.
             return MediaRequest{media_request::SendImage{{"!r:x", 1}, "foto", {1, 2}}};
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument says whether the loop is stopped. With neither condition set no kind
        // may be dropped; the next two checks then set one condition at a time.
        EXPECT_FALSE(media_request_dropped(c.make(false), false));
        EXPECT_EQ(media_request_dropped(c.make(true), false), c.dropped_cancelled);
        EXPECT_EQ(media_request_dropped(c.make(false), true), c.dropped_stopped);
    }
}

TEST(MediaRequestTest, SendImageTextIsOneTo256Bytes) {
    EXPECT_FALSE(send_image_text_acceptable(""));
    EXPECT_TRUE(send_image_text_acceptable("a"));
    // The upper bound is inclusive, 256 passing and 257 failing. It counts bytes, so text with
    // multi-byte characters reaches it with fewer characters.
    EXPECT_TRUE(send_image_text_acceptable(std::string(256, 'a')));
    EXPECT_FALSE(send_image_text_acceptable(std::string(257, 'a')));
}

} // namespace
} // namespace pomeli::engine
