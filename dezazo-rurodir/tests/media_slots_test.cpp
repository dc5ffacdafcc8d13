// Media answers reach only the slot request they answer; a closed channel records code 7.
#include "dezazo-rurodir/src/timeline/media_slots.hpp"

#include <gtest/gtest.h>

namespace pomeli {
namespace {

namespace req = engine::media_request;
namespace res = engine::media_result;
using engine::RequestSlot;

const domain::RoomKey room{"!r:example.org", 1};

// Starting a second request on a slot leaves the first ticket outdated. The checks then vary one
// thing at a time: with the right ticket and event it matches, and with either one wrong it does
// not.
TEST(MediaSlotTest, AVideoAnswerAfterAnotherRequestIsDropped) {
    RequestSlot slot;
    const auto first = slot.begin_request(room);
    const auto second = slot.begin_request(room);
    ASSERT_TRUE(first && second);
    const engine::MediaRequest pending = req::Image{*second, "$img", engine::ImageSize::full};

    const engine::MediaResult late =
        res::VideoFileReady{*first, "$vid", std::filesystem::path("/tmp/v")};
    EXPECT_FALSE(media_result_matches(pending, late));

    // The outcome plays no part in the match. A failure with the right ticket and event is still
    // the answer to the request.
    const engine::MediaResult right =
        res::MediaData{*second, "$img", std::unexpected(engine::MediaFailure::cancelled)};
    EXPECT_TRUE(media_result_matches(pending, right));
    const engine::MediaResult other_event =
        res::MediaData{*second, "$other", std::unexpected(engine::MediaFailure::cancelled)};
    EXPECT_FALSE(media_result_matches(pending, other_event));
    const engine::MediaResult old_number =
        res::MediaData{*first, "$img", std::unexpected(engine::MediaFailure::cancelled)};
    EXPECT_FALSE(media_result_matches(pending, old_number));
}

TEST(MediaSlotTest, EachRequestKindIsAnsweredByItsOwnResultKind) {
    RequestSlot slot;
    const auto t = slot.begin_request(room);
    ASSERT_TRUE(t);
    const engine::MediaRequest thumbnail = req::Thumbnail{*t, "$e"};
    const engine::MediaRequest fetch = req::BackgroundFetch{*t, "$e", "mxc://x/y"};
    const engine::MediaResult data =
        res::MediaData{*t, "$e", std::unexpected(engine::MediaFailure::unusable)};
    const engine::MediaResult done = res::BackgroundFetchDone{*t, "$e", {}};
    EXPECT_TRUE(media_result_matches(thumbnail, data));
    EXPECT_FALSE(media_result_matches(thumbnail, done));
    EXPECT_TRUE(media_result_matches(fetch, done));
    EXPECT_FALSE(media_result_matches(fetch, data));
    // These two carry a room and an id but no slot ticket, so they do not match even though they
    // belong together.
    EXPECT_FALSE(
        media_result_matches(req::SendImage{room, "x", {}}, res::SendImageDone{room, "x", {}}));
}

TEST(MediaSlotTest, AClosedChannelRecordsCodeSevenForTheSlotsRequest) {
    RequestSlot slot;
    const auto t = slot.begin_request(room);
    ASSERT_TRUE(t);
    const engine::MediaRequest requests[] = {req::Image{*t, "$e", engine::ImageSize::preview},
                                             req::Thumbnail{*t, "$e"}, req::VideoFile{*t, "$e"},
                                             req::BackgroundFetch{*t, "$e", "mxc://x/y"}};
    // The failure is built from the request itself and so takes over its ticket and event. Without
    // that the slot would refuse it and go on waiting for an answer.
    for (const auto& request : requests) {
        SCOPED_TRACE(request.index());
        const engine::MediaResult local = local_media_failure(request);
        EXPECT_TRUE(media_result_matches(request, local)) << "the slot takes its own failure";
        // The lambda is compiled for each kind of MediaResult, so a new kind must also have an
        // outcome of this shape.
        std::visit(
            [](const auto& r) {
                // The assert leaves the lambda when there is a value, so error() is read only
                // where an error exists.
                ASSERT_FALSE(r.outcome.has_value());
                EXPECT_EQ(std::to_underlying(r.outcome.error()), 7);
            },
            local);
    }
}

} // namespace
} // namespace pomeli
