// Fetching image messages' pictures and video posters from the fixture homeserver: previews
// from server thumbnails with the fall-back to the whole file, full views, their failure codes
// as tables, encrypted files, and the deadline and cancellation of a fetch.
#include "zidaru-zozado/src/media/media_fetch.hpp"

#include "matrix-client/src/client/client.hpp"
#include "zidaru-zozado/tests/support/signed_in_client.hpp"
#include "zidaru-zozado/tests/support/test_images.hpp"

#include "testing/encrypted_media.hpp"
#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace pomeli::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fault = testing::fault;
using test::Bytes;
using test::encoded_image;

// Every call makes its own cancel flag, starting at 0 for not cancelled, so one test's fetches
// cannot cancel each other by accident. A test that wants to cancel keeps the ticket and gives
// that same one to both the fetch and its timed wrapper.
RequestTicket new_ticket() {
    RequestTicket ticket;
    ticket.key = {"!room:localhost", 1};
    ticket.cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    return ticket;
}

// The smallest content a preview or full view accepts. The failure table starts from it and
// changes one key at a time, so a refusal can be traced to that key.
json image_content(const std::string& uri, const std::string& type) {
    return {
        {"msgtype", "m.image"}, {"body", "a.png"}, {"url", uri}, {"info", {{"mimetype", type}}}};
}

class MediaFetchIt : public ::testing::Test {
  protected:
    MediaFetchIt() { client = test::signed_in_client(engine, server, dir.path()); }

    // Goes through the string overload, so pictures and plain filler are stored in one way.
    std::string store(const Bytes& bytes, std::string type) {
        return store(std::string(bytes.begin(), bytes.end()), std::move(type));
    }
    // The callback fills in the new mxc URI while it holds the server's state; the tests then put
    // that URI into message content or turn it into a request path.
    std::string store(std::string bytes, std::string type) {
        std::string uri;
        server.with_state([&](testing::HomeserverState& state) {
            uri = testing::store_media(state, std::move(type), std::move(bytes));
        });
        return uri;
    }
    static std::string path(const char* what, const std::string& uri) {
        return std::string("/_matrix/client/v1/media/") + what + "/" + uri.substr(6);
    }
    // Counts by path prefix, each match adding 1. The count runs from the start of the test or the
    // last clear_requests, so a check for 0 covers everything asked since then.
    std::size_t requests_to(const char* what) const {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            count += request.path.starts_with(std::string("/_matrix/client/v1/media/") + what);
        return count;
    }

    // The fetch and the wrapper get separate tickets that nobody cancels, so the outcome comes
    // from the fetch itself or from the wrapper's default deadline. The deadline test makes these
    // two calls by hand because it needs control of both.
    ImageOutcome image(const json& content, bool full) {
        auto fetch = fetch_image_media(client, engine.runtime().blocking_executor(), content, full,
                                       new_ticket());
        return engine.run(timed_media_fetch(std::move(fetch), new_ticket()));
    }
    ImageOutcome poster(const json& content) {
        auto fetch =
            fetch_video_poster(client, engine.runtime().blocking_executor(), content, new_ticket());
        return engine.run(timed_media_fetch(std::move(fetch), new_ticket()));
    }

    // Members are destroyed in reverse order, so the client goes first, while the engine that runs
    // its work, its directory and the server are still there. Keep the client last.
    testing::FixtureHomeserver server;
    testing::TempDir dir;
    test::EngineRuntime engine;
    std::shared_ptr<mx::Client> client;
};

TEST_F(MediaFetchIt, APreviewComesFromTheServerThumbnail) {
    const auto uri = store(encoded_image(640, 480, "PNG"), "image/png");
    const auto got = image(image_content(uri, "image/png"), false);
    ASSERT_TRUE(got) << static_cast<int>(got.error());
    EXPECT_EQ(got->kind, CachedMediaKind::thumbnail);
    // 640 by 480 has the same 4:3 shape as the 320 by 240 that is asked for, so halving both sides
    // fills the box exactly.
    EXPECT_EQ(got->image.width, 320u);
    EXPECT_EQ(got->image.height, 240u);
    EXPECT_EQ(requests_to("download"), 0u);
    // The last logged request is the thumbnail request, as the check above has ruled out any
    // download. Its query shows that the scaling was left to the server.
    const auto asked = server.requests().back().query;
    EXPECT_EQ(asked.at("method"), "scale");
    EXPECT_EQ(asked.at("width"), "320");
    EXPECT_EQ(asked.at("height"), "240");
}

TEST_F(MediaFetchIt, AFullViewIsTheWholeFileFitted) {
    const auto uri = store(encoded_image(5000, 1000, "JPEG"), "image/jpeg");
    const auto got = image(image_content(uri, "image/jpeg"), true);
    ASSERT_TRUE(got) << static_cast<int>(got.error());
    EXPECT_EQ(got->kind, CachedMediaKind::full);
    // The longer side is brought down to 4096 and the other follows: 1000 * 4096 / 5000 = 819.2,
    // which ends as 819.
    EXPECT_EQ(got->image.width, 4096u);
    EXPECT_EQ(got->image.height, 819u);
    EXPECT_EQ(requests_to("thumbnail"), 0u);
}

TEST_F(MediaFetchIt, APreviewFallsBackToTheWholeFile) {
    const auto svg = std::string("<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    // This answer succeeds as HTTP and carries an image type, yet its body is not a picture the
    // preview can use, so the fall-back has to depend on more than the status code.
    testing::HttpResponse svg_answer{.status = 200, .headers = {}, .body = svg};
    svg_answer.with_header("Content-Type", "image/svg+xml");
    struct Case {
        const char* name;
        testing::Fault fault;
    };
    // Each row spoils the thumbnail in a different way: an error status, unusable content, a body
    // one byte past 1 MiB, and a body that breaks off. The download path stays untouched, so the
    // whole file is there to fall back to.
    const Case cases[] = {
        {"thumbnail missing",
         fault::CannedResponse{testing::matrix_error(404, "M_NOT_FOUND", "no thumbnail")}},
        {"thumbnail not an image", fault::CannedResponse{svg_answer}},
        {"thumbnail over 1 MiB", fault::OversizedBody{1024 * 1024 + 1}},
        {"thumbnail broken", fault::TruncatedBody{5000, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto uri = store(encoded_image(800, 600, "PNG"), "image/png");
        // The fault is bound to this file's thumbnail path and covers two requests, so a repeated
        // thumbnail request would meet it as well.
        server.add_fault({.fault = c.fault, .path = path("thumbnail", uri), .times = 2});
        const auto got = image(image_content(uri, "image/png"), false);
        ASSERT_TRUE(got) << static_cast<int>(got.error());
        // The kind tells where the picture came from, not its size: it is full because the whole
        // file was read, while the width of 320 shows that it was still reduced for a preview.
        EXPECT_EQ(got->kind, CachedMediaKind::full);
        EXPECT_EQ(got->image.width, 320u);
        // Removes whatever is left of the two uses, so the next row meets only its own fault.
        server.clear_faults();
    }
}

TEST_F(MediaFetchIt, FailuresAnswerTheirCodes) {
    const auto png = store(encoded_image(64, 64, "PNG"), "image/png");
    // One byte past the cap and filled with text. If the size were not checked before decoding,
    // this would come out as undecodable instead of too_large.
    const auto big = store(std::string(mx::full_file_answer_cap + 1, 'x'), "image/png");
    const auto failing = store(encoded_image(64, 64, "PNG"), "image/png");
    // With no limit on its uses the fault answers every download of this file, so a retry cannot
    // turn the failure into a success.
    server.add_fault({.fault = fault::ServerError{500},
                      .path = path("download", failing),
                      .times = std::nullopt});
    struct Case {
        const char* name;
        json content;
        bool full;
        MediaFailure want;
        bool reaches_server;
    };
    // The content is taken by value, so the caller's object is left alone. Passing json() sets the
    // key to null instead of removing it, which is what the row without info does.
    auto with = [](json content, const char* key, json value) {
        content[key] = std::move(value);
        return content;
    };
    // The rows expecting false in the last column are refused from the message content alone,
    // before any request. The others need the server's answer to fail, and they ask for a full
    // view so that no thumbnail can stand in for the file.
    const Case cases[] = {
        {"type with a parameter", image_content(png, "image/png; charset=binary"), false,
         MediaFailure::unusable, false},
        {"type in upper case", image_content(png, "IMAGE/PNG"), false, MediaFailure::unusable,
         false},
        {"BMP", image_content(png, "image/bmp"), false, MediaFailure::unusable, false},
        {"no info", with(image_content(png, "image/png"), "info", json()), false,
         MediaFailure::unusable, false},
        {"a text message", with(image_content(png, "image/png"), "msgtype", "m.text"), false,
         MediaFailure::unusable, false},
        {"not a media URI", image_content("https://localhost/x", "image/png"), false,
         MediaFailure::unusable, false},
        {"declared JPEG, really PNG", image_content(png, "image/jpeg"), true,
         MediaFailure::undecodable, true},
        {"over 25 MiB", image_content(big, "image/png"), true, MediaFailure::too_large, true},
        {"server error", image_content(failing, "image/png"), true, MediaFailure::other, true},
        {"gone", image_content("mxc://localhost/gone", "image/png"), true, MediaFailure::other,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, requests of earlier rows would make the log non-empty and hide whether
        // this row asked the server at all.
        server.clear_requests();
        const auto got = image(c.content, c.full);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
        EXPECT_EQ(!server.requests().empty(), c.reaches_server);
    }
    // Thumbnails are recognised from their bytes: the same mislabelled file previews fine.
    const auto preview = image(image_content(png, "image/jpeg"), false);
    ASSERT_TRUE(preview);
    // The kind shows that the picture did not come from the whole file, which the table above
    // refuses under this same JPEG type.
    EXPECT_EQ(preview->kind, CachedMediaKind::thumbnail);
}

TEST_F(MediaFetchIt, AnEncryptedImageIsDecryptedAndItsHashChecked) {
    const auto png = encoded_image(640, 480, "PNG");
    auto media = testing::encrypt_media(std::string(png.begin(), png.end()));
    // The server holds only ciphertext, under a neutral type. The URI goes into the file object
    // beside the decryption data, and the message has no url at its top level; the type in info is
    // that of the decrypted picture.
    media.file["url"] = store(media.ciphertext, "application/octet-stream");
    json content = {{"msgtype", "m.image"},
                    {"body", "secret.png"},
                    {"file", media.file},
                    {"info", {{"mimetype", "image/png"}}}};
    const auto got = image(content, false);
    ASSERT_TRUE(got) << static_cast<int>(got.error());
    EXPECT_EQ(got->kind, CachedMediaKind::full) << "no thumbnail of an encrypted file";
    EXPECT_EQ(got->image.width, 320u);
    EXPECT_EQ(requests_to("thumbnail"), 0u);

    std::string changed = media.ciphertext;
    // One flipped bit is enough: the hash in media.file still belongs to the unchanged ciphertext,
    // so the body received no longer matches it.
    changed[100] ^= 0x01;
    server.add_fault(
        {.fault = fault::CannedResponse{{.status = 200, .headers = {}, .body = changed}},
         .path = path("download", media.file["url"])});
    const auto refused = image(content, true);
    ASSERT_FALSE(refused);
    // A hash mismatch ends as other and not as undecodable, the code for a file whose bytes do not
    // fit its declared type.
    EXPECT_EQ(refused.error(), MediaFailure::other);
}

TEST_F(MediaFetchIt, AVideoPosterComesOnlyFromItsThumbnail) {
    const auto poster_uri = store(encoded_image(640, 360, "JPEG"), "image/jpeg");
    // The video's own URI was never stored, so the poster can only come from thumbnail_url.
    const json video = {{"msgtype", "m.video"},
                        {"url", "mxc://localhost/video"},
                        {"info", {{"mimetype", "video/mp4"}, {"thumbnail_url", poster_uri}}}};
    auto got = poster(video);
    ASSERT_TRUE(got) << static_cast<int>(got.error());
    EXPECT_EQ(got->kind, CachedMediaKind::thumbnail);
    EXPECT_EQ(got->image.width, 320u);

    // One byte past the cap. An image preview would go on to the whole file here, but a poster has
    // nothing to fall back to, so the size failure itself is the answer.
    server.add_fault({.fault = fault::OversizedBody{mx::thumbnail_answer_cap + 1},
                      .path = path("thumbnail", poster_uri)});
    got = poster(video);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MediaFailure::too_large);
    EXPECT_EQ(requests_to("download"), 0u) << "no larger file is tried";

    // Works on a copy with just the poster's URI removed, so the refusal can only come from that
    // missing key.
    json without = video;
    without["info"].erase("thumbnail_url");
    got = poster(without);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MediaFailure::unusable);
    // The URI is a good JPEG, so what is refused is the message type: an image message is not
    // taken as a video, even with a usable picture.
    got = poster(image_content(poster_uri, "image/jpeg"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MediaFailure::unusable);
}

TEST_F(MediaFetchIt, AFetchEndsAtItsDeadlineOrWhenCancelled) {
    const auto uri = store(encoded_image(64, 64, "PNG"), "image/png");
    // With neither a path nor a limit the fault catches every request, so no fetch in this test
    // can end by being answered.
    server.add_fault({.fault = fault::HangRequest{}, .times = std::nullopt});
    const auto pool = engine.runtime().blocking_executor();

    auto fetch =
        fetch_image_media(client, pool, image_content(uri, "image/png"), true, new_ticket());
    // The 300 ms replaces the default deadline and keeps the test short. The ticket is never
    // cancelled, so only the deadline can end this fetch.
    auto got = engine.run(timed_media_fetch(std::move(fetch), new_ticket(), 300ms));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MediaFailure::timed_out);

    const auto ticket = new_ticket();
    fetch = fetch_image_media(client, pool, image_content(uri, "image/png"), true, ticket);
    auto result = engine.start(timed_media_fetch(std::move(fetch), ticket));
    // Waiting for an open connection makes sure that the cancellation hits a request under way.
    // Cancelling sooner would test the case at the end of this test instead.
    ASSERT_TRUE(engine.pump_until([&] { return server.open_connections() > 0; }));
    ticket.cancel->store(1);
    ASSERT_TRUE(engine.pump_until([&] { return result->has_value(); }));
    // The result is a handle to an optional that stays empty until the fetch ends, hence the two
    // dereferences to reach the outcome.
    ASSERT_FALSE(**result);
    EXPECT_EQ((*result)->error(), MediaFailure::cancelled);
    EXPECT_TRUE(server.wait_for_open_connections(0, 10s)) << "the hung request was let go";

    // A ticket cancelled before the start never reaches the server.
    server.clear_requests();
    // The ticket's flag is still 1 from the cancellation above, so this fetch is cancelled before
    // it begins.
    fetch = fetch_image_media(client, pool, image_content(uri, "image/png"), true, ticket);
    got = engine.run(timed_media_fetch(std::move(fetch), ticket));
    EXPECT_EQ(got.error(), MediaFailure::cancelled);
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace pomeli::engine
