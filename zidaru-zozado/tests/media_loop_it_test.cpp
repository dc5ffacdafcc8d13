// The media loop over real channels against the fixture homeserver: image previews and full
// views with their failure codes, the cache between them, cancelled requests, and the stop with
// requests still waiting.
#include "zidaru-zozado/src/media/media_loop.hpp"

#include "matrix-client/src/media/media_transfer.hpp"
#include "zidaru-zozado/tests/support/media_loop_harness.hpp"

#include "testing/encrypted_media.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fault = testing::fault;
using test::encoded_image;

// The type defaults to PNG. It is only a declaration, and a test can set it apart from the stored
// bytes to make a mislabelled file.
json image_content(const std::string& uri, const std::string& type = "image/png") {
    return {
        {"msgtype", "m.image"}, {"body", "a.png"}, {"url", uri}, {"info", {{"mimetype", type}}}};
}

// The picture of a MediaData answer, or its failure.
std::expected<FetchedMedia, MediaFailure> picture_of(const std::optional<MediaResult>& answer) {
    // Covers both no answer at all and an answer of another kind, so callers can read the outcome
    // without checking the variant themselves.
    if (!answer || !std::holds_alternative<media_result::MediaData>(*answer)) {
        ADD_FAILURE() << "no picture answer";
        // ADD_FAILURE records the failure but does not leave the function, so a value is still
        // needed. As other is also a wanted code in some tests, the recorded failure is what keeps
        // a missing answer from passing there.
        return std::unexpected(MediaFailure::other);
    }
    return std::get<media_result::MediaData>(*answer).outcome;
}

class MediaLoopIt : public ::testing::Test, protected test::MediaLoopHarness {
  protected:
    // Sends one request and waits for its answer. The owner goes into the ticket, so a test can
    // ask in the name of an account the loop does not serve.
    std::expected<FetchedMedia, MediaFailure> image(const std::string& event_id, ImageSize size,
                                                    domain::AccountId owner = account) {
        // Kept in a variable because the answer's event ID and ticket number are compared with
        // what was sent; a late answer to an earlier request would show up here.
        const auto request = media_request::Image{ticket(owner), event_id, size};
        auto answer = ask(request);
        if (answer && std::holds_alternative<media_result::MediaData>(*answer)) {
            const auto& data = std::get<media_result::MediaData>(*answer);
            EXPECT_EQ(data.event_id, event_id);
            EXPECT_EQ(data.ticket.number, request.ticket.number) << "the answer carries its ticket";
        }
        return picture_of(answer);
    }
};

TEST_F(MediaLoopIt, PreviewsAndFullViewsOfAnImageMessage) {
    start();
    const auto event =
        post(image_content(store(encoded_image(1000, 500, "JPEG"), "image/jpeg"), "image/jpeg"));
    const auto preview = image(event, ImageSize::preview);
    ASSERT_TRUE(preview) << static_cast<int>(preview.error());
    // Both sides shrink by the same factor: 1000 * 0.32 = 320 and 500 * 0.32 = 160.
    EXPECT_EQ(preview->picture.width, 320u);
    EXPECT_EQ(preview->picture.height, 160u);
    // Four bytes for each pixel with no padding between rows: 320 * 160 * 4 = 204800.
    EXPECT_EQ(preview->picture.rgba.size(), 320u * 160u * 4u);

    const auto full = image(event, ImageSize::full);
    ASSERT_TRUE(full) << static_cast<int>(full.error());
    // A picture this small keeps its own size in the full view; it is neither reduced nor
    // enlarged.
    EXPECT_EQ(full->picture.width, 1000u);
    EXPECT_EQ(full->picture.height, 500u);
}

TEST_F(MediaLoopIt, ThePictureCacheServesWhatItMayAndNothingElse) {
    start();
    const auto event = post(image_content(store(encoded_image(800, 600, "PNG"), "image/png")));

    // A preview is made from the server's thumbnail; a full view never is, so it downloads.
    ASSERT_TRUE(image(event, ImageSize::preview));
    EXPECT_EQ(media_requests("download"), 0u);
    // The preview is already cached at this point. Serving it here would give a picture 320 wide
    // for a full view, so the one download counted below is required.
    ASSERT_TRUE(image(event, ImageSize::full));
    EXPECT_EQ(media_requests("download"), 1u);

    // Both are cached now: neither asks the server again.
    server.clear_requests();
    const auto again = image(event, ImageSize::full);
    ASSERT_TRUE(again);
    // The cache now holds two pictures of this event, and the width shows that the full one was
    // given, not the preview.
    EXPECT_EQ(again->picture.width, 800u);
    ASSERT_TRUE(image(event, ImageSize::preview));
    EXPECT_TRUE(server.requests().empty());

    // A preview of an event whose full picture alone is cached is made from it.
    const auto other = post(image_content(store(encoded_image(640, 480, "PNG"), "image/png")));
    ASSERT_TRUE(image(other, ImageSize::full));
    // Cleared after the full view has downloaded the file, so the empty log below speaks for the
    // preview alone.
    server.clear_requests();
    const auto preview = image(other, ImageSize::preview);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->picture.width, 320u);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(MediaLoopIt, RequestsThatCannotBeServedAnswerTheirCodes) {
    start();
    const auto png = encoded_image(64, 64, "PNG");
    const auto text = post({{"msgtype", "m.text"}, {"body", "ciao"}});
    const auto mislabelled = post(image_content(store(png, "image/png"), "image/jpeg"));
    // One byte past the cap, and not a picture either: too_large shows that the size decides
    // before any decoding.
    const auto big_uri = store(std::string(mx::full_file_answer_cap + 1, 'x'), "image/png");
    const auto big = post(image_content(big_uri));
    const auto cut_uri = store(png, "image/png");
    // The fault gets the file's full size and half of it, and has no limit on its uses, so asking
    // again cannot bring the whole file.
    server.add_fault({.fault = fault::TruncatedBody{png.size(), png.size() / 2},
                      .path = media_path("download", cut_uri),
                      .times = std::nullopt});
    const auto cut = post(image_content(cut_uri));
    // The order matters: the file is encrypted first, then one bit is changed, then the result is
    // stored. The hash in sealed.file therefore belongs to the unchanged ciphertext and cannot
    // match what the server sends.
    auto sealed = testing::encrypt_media(std::string(png.begin(), png.end()));
    sealed.ciphertext[10] ^= 1; // the server changed the file after it was sent
    sealed.file["url"] = store(sealed.ciphertext, "application/octet-stream");
    const auto tampered = post({{"msgtype", "m.image"},
                                {"body", "x.png"},
                                {"file", sealed.file},
                                {"info", {{"mimetype", "image/png"}}}});
    struct Case {
        const char* name;
        std::string event_id;
        domain::AccountId owner;
        MediaFailure want;
    };
    // The mislabelled event appears twice. Under another account it is refused, under the right
    // one it is undecodable, so the account check comes before the file's contents matter.
    const Case cases[] = {
        {"another account's room", mislabelled, account + 1, MediaFailure::refused},
        {"an event ID without its sigil", "event", account, MediaFailure::refused},
        {"an event the server does not have", "$nothing:localhost", account, MediaFailure::other},
        {"a text message", text, account, MediaFailure::unusable},
        {"declared JPEG, really PNG", mislabelled, account, MediaFailure::undecodable},
        {"over 25 MiB", big, account, MediaFailure::too_large},
        {"a body cut short", cut, account, MediaFailure::other},
        {"an encrypted file whose hash differs", tampered, account, MediaFailure::other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows ask for the full view, because a preview could succeed from a thumbnail where
        // the whole file fails.
        const auto got = image(c.event_id, ImageSize::full, c.owner);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
    }
}

TEST_F(MediaLoopIt, AStalledDownloadEndsWithinItsIdleTimeOut) {
    start();
    const auto png = encoded_image(400, 300, "PNG");
    const auto uri = store(png, "image/png");
    server.add_fault({.fault = fault::SlowBody{png.size() / 4, 60s},
                      .path = media_path("download", uri),
                      .times = std::nullopt});
    const auto event = post(image_content(uri));
    // A steady clock, so a change of the system time cannot spoil the measured wait.
    const auto began = std::chrono::steady_clock::now();
    const auto got = image(event, ImageSize::full);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MediaFailure::other);
    // The bound is the idle time-out plus 4 s of leeway for the rest of the request and a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, mx::media_idle_timeout + 4s);

    // The loop is free again for the next request.
    const auto next = post(image_content(store(png, "image/png")));
    // The same picture is stored again because the fault stands on the first URI's path without
    // limit; the old event would only stall once more.
    EXPECT_TRUE(image(next, ImageSize::full));
}

TEST_F(MediaLoopIt, AThumbnailRequestPreviewsAVideoPoster) {
    start();
    const auto poster = store(encoded_image(640, 360, "JPEG"), "image/jpeg");
    // The video's bytes cannot be decoded as a picture, so a good answer can only come from the
    // poster named in info.
    const auto video = post({{"msgtype", "m.video"},
                             {"body", "v.mp4"},
                             {"url", store(std::string("not really a video"), "video/mp4")},
                             {"info", {{"mimetype", "video/mp4"}, {"thumbnail_url", poster}}}});
    // Has a stored file but no thumbnail_url. The request must fail as unusable and not try to
    // make a picture from the video.
    const auto no_poster = post({{"msgtype", "m.video"},
                                 {"body", "v.mp4"},
                                 {"url", store(std::string("video"), "video/mp4")},
                                 {"info", {{"mimetype", "video/mp4"}}}});
    auto got = picture_of(ask(media_request::Thumbnail{ticket(), video}));
    ASSERT_TRUE(got) << static_cast<int>(got.error());
    EXPECT_EQ(got->picture.width, 320u);
    got = picture_of(ask(media_request::Thumbnail{ticket(), no_poster}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MediaFailure::unusable);
}

TEST_F(MediaLoopIt, ARequestCancelledBeforeItIsTakenGetsNoAnswer) {
    start();
    const auto first = post(image_content(store(encoded_image(64, 64, "PNG"), "image/png")));
    const auto second = post(image_content(store(encoded_image(32, 32, "PNG"), "image/png")));
    auto replaced = ticket();
    replaced.cancel->store(1);
    // Sent straight to the channel, as waiting for an answer that must not come would block the
    // test. It lies ahead of the second request, so the loop meets it first.
    ASSERT_TRUE(requests.try_send(media_request::Image{replaced, first, ImageSize::full}));
    const auto answer = ask(media_request::Image{ticket(), second, ImageSize::full});
    ASSERT_TRUE(answer);
    // Had the cancelled request been answered, its answer would have arrived first and carried the
    // other event's ID.
    EXPECT_EQ(std::get<media_result::MediaData>(*answer).event_id, second);
    EXPECT_EQ(std::get<media_result::MediaData>(*answer).outcome->picture.width, 32u);
    // Waits a further second, so an answer to the cancelled request that came late would still be
    // caught.
    EXPECT_FALSE(next_answer(1s));
}

TEST_F(MediaLoopIt, TheStopClosesTheChannelAndDrainsWhatWaits) {
    struct Case {
        const char* name;
        std::string send_text; // the image send's transaction ID
        bool want_clean;
    };
    // The image send still runs after the stop, but its answer can no longer reach the window:
    // a failure lost so is work lost, a success is not.
    const Case cases[] = {
        {"a waiting image send that fails", "", false},
        {"a waiting image send that succeeds", "paste-1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row left its stop flag set, so each row needs a new one before the loop
        // starts again.
        stop = WorkerFlag();
        start();
        const auto event = post(image_content(store(encoded_image(64, 64, "PNG"), "image/png")));
        // Both wait behind the stop: the loop has not run since they were sent.
        ASSERT_TRUE(requests.try_send(media_request::Image{ticket(), event, ImageSize::preview}));
        ASSERT_TRUE(requests.try_send(
            media_request::SendImage{room_key(), c.send_text, encoded_image(8, 8, "PNG")}));
        // Cleared once the event is posted and both requests are waiting, so the counts below
        // cover only what the loop does from the stop on.
        server.clear_requests();
        const auto clean = stop_and_join();
        // First that the loop ended and gave a result at all, then, below, whether it calls its
        // end clean.
        ASSERT_TRUE(clean);
        EXPECT_EQ(*clean, c.want_clean);
        EXPECT_FALSE(answers.try_recv()) << "nothing is answered after the stop";
        EXPECT_EQ(media_requests("thumbnail") + media_requests("download"), 0u)
            << "the image request was dropped";
        const auto late = requests.try_send(media_request::Image{ticket(), event, ImageSize::full});
        ASSERT_FALSE(late);
        // The reason has to be closed, not a full channel, so a sender can tell that trying again
        // is pointless.
        EXPECT_EQ(late.error().reason, TrySendReason::closed);
    }
}

} // namespace
} // namespace pomeli::engine
