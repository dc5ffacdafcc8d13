// Sending a pasted picture through the media loop against the fixture homeserver: the image
// message posted with its file, encrypted in an encrypted room, the requests refused before any
// network work, a send whose answer was lost asked again without posting twice, and one the
// server may hold never reported failed.
#include "zidaru-zozado/src/media/image_send.hpp"

#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "zidaru-zozado/tests/support/media_loop_harness.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"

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

// Sends pictures through the media loop, then looks into the fixture server's own state and
// request log to see what arrived. send puts a SendImage request to the loop and unwraps the
// answer; events_of and media_of copy what the server stored out of its state. Each test calls
// start before its first send. PUT requests are the measure for retries: their number and paths
// show whether one transaction was reused, and the count of room messages shows whether the
// picture was posted once.
class ImageSendIt : public ::testing::Test, protected test::MediaLoopHarness {
  protected:
    std::expected<std::string, MediaFailure> send(std::string txn, test::Bytes bytes,
                                                  domain::RoomKey key) {
        // txn is copied because it is compared with the answer below; the bytes are not needed
        // again and are moved.
        auto answer = ask(media_request::SendImage{key, txn, std::move(bytes)}, 60s);
        // A missing or foreign answer is recorded as a test failure as well as returned: other is
        // also a value that a test below expects, and alone it would pass for a real refusal.
        if (!answer || !std::holds_alternative<media_result::SendImageDone>(*answer)) {
            ADD_FAILURE() << "no send answer";
            return std::unexpected(MediaFailure::other);
        }
        const auto& done = std::get<media_result::SendImageDone>(*answer);
        EXPECT_EQ(done.room, key);
        EXPECT_EQ(done.text, txn);
        return done.outcome;
    }
    std::expected<std::string, MediaFailure> send(std::string txn, test::Bytes bytes) {
        return send(std::move(txn), std::move(bytes), room_key());
    }

    // The room's events of `type`, as the server keeps them.
    std::vector<json> events_of(const std::string& room_id, const std::string& type) {
        std::vector<json> found;
        server.with_state([&](testing::HomeserverState& state) {
            // at throws for a room the server does not know, so a wrong ID cannot read as an empty
            // room.
            for (const auto& stored : state.data.rooms.at(room_id).events)
                if (stored.event.value("type", "") == type)
                    found.push_back(stored.event);
        });
        return found;
    }

    testing::StoredMedia media_of(const std::string& uri) {
        testing::StoredMedia media;
        server.with_state([&](testing::HomeserverState& state) {
            // The media ID is what follows the last slash: a URI ending in /abc looks up abc. An
            // ID that is not stored throws.
            media = state.media.files.at(uri.substr(uri.rfind('/') + 1));
        });
        return media;
    }
};

TEST_F(ImageSendIt, APastedPictureIsPostedAsAnImageMessageWithItsFile) {
    start();
    const auto png = encoded_image(200, 100, "PNG");
    const auto sent = send("paste-1", png);
    ASSERT_TRUE(sent) << static_cast<int>(sent.error());

    const auto images = events_of(room, "m.room.message");
    // Searched by the event ID the send returned, not taken as the last event. The iterator points
    // into images, which has to outlive the use of content.
    const auto posted =
        std::ranges::find(images, *sent, [](const json& e) { return e.value("event_id", ""); });
    ASSERT_NE(posted, images.end()) << "the answer names the message in the room's history";
    const auto& content = (*posted)["content"];
    EXPECT_EQ(content["msgtype"], "m.image");
    EXPECT_EQ(content["body"], "image.png");
    EXPECT_EQ(content["info"]["mimetype"], "image/png");
    const auto file = media_of(content["url"].get<std::string>());
    EXPECT_EQ(file.bytes, std::string(png.begin(), png.end()));
    EXPECT_EQ(file.content_type, "image/png");

    // And the window can show it as any other image.
    const auto shown = ask(media_request::Image{ticket(), *sent, ImageSize::full});
    ASSERT_TRUE(shown);
    EXPECT_EQ(std::get<media_result::MediaData>(*shown).outcome->picture.width, 200u);

    // Asked again under the same transaction ID once posted: the same message, not a second.
    const auto again = send("paste-1", png);
    ASSERT_TRUE(again) << static_cast<int>(again.error());
    EXPECT_EQ(*again, *sent);
    // images was read after the first send and already counts that message, so a second post would
    // make the sizes differ by one.
    EXPECT_EQ(events_of(room, "m.room.message").size(), images.size());
}

TEST_F(ImageSendIt, RequestsRefusedBeforeAnyNetworkWork) {
    start();
    const auto png = encoded_image(16, 16, "PNG");
    struct Case {
        const char* name;
        domain::RoomKey key;
        std::string txn;
        test::Bytes bytes;
        MediaFailure want;
    };
    // The sound JPEG is undecodable here, as a pasted picture has to be a PNG. 10000 x 5000 makes
    // 50,000,000 pixels, and the header's claim is enough for the refusal. The ID t can serve
    // several cases because none of them reaches the server.
    const Case cases[] = {
        {"another account's room", {room, account + 1}, "t", png, MediaFailure::refused},
        {"a room ID without its sigil",
         {"room:localhost", account},
         "t",
         png,
         MediaFailure::refused},
        {"a room the account is not in",
         {"!elsewhere:localhost", account},
         "t",
         png,
         MediaFailure::refused},
        {"an empty transaction ID", room_key(), "", png, MediaFailure::refused},
        {"a transaction ID of 257 bytes", room_key(), std::string(257, 't'), png,
         MediaFailure::refused},
        {"a JPEG", room_key(), "t", encoded_image(16, 16, "JPEG"), MediaFailure::undecodable},
        {"a PNG of 10000 x 5000 pixels", room_key(), "t", test::png_header_claiming(10000, 5000),
         MediaFailure::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that the log holds only what this send caused.
        server.clear_requests();
        const auto got = send(c.txn, c.bytes, c.key);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want);
        EXPECT_TRUE(server.requests().empty());
    }
    EXPECT_TRUE(send(std::string(256, 't'), png)) << "256 bytes is still a transaction ID";
}

TEST_F(ImageSendIt, ALostAnswerIsAskedForAgainUnderTheSameTransaction) {
    start();
    const auto before = events_of(room, "m.room.message").size();
    // Only PUT is dropped; the file's upload goes by another method and is not touched.
    server.add_fault({.fault = fault::DropConnection{}, .method = "PUT", .times = 2});
    const auto sent = send("paste-lost", encoded_image(32, 32, "PNG"));
    ASSERT_TRUE(sent) << static_cast<int>(sent.error());
    EXPECT_EQ(events_of(room, "m.room.message").size(), before + 1);
    std::vector<std::string> puts;
    for (const auto& request : server.requests())
        if (request.method == "PUT")
            puts.push_back(request.path);
    // Two dropped and one answered: the server logs a request even when it drops the connection.
    // The equal paths mean one transaction ID, by which a homeserver recognises a repeated send
    // and does not post it twice.
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_TRUE(puts[0].ends_with("/paste-lost"));
    EXPECT_EQ(puts[1], puts[0]);
    EXPECT_EQ(puts[2], puts[0]);
}

TEST_F(ImageSendIt, ASendTheServerRefusesFailsWithoutRetrying) {
    start();
    // Without a count the fault stays in force, so a retry would meet the same 403 and show up
    // among the PUTs.
    server.add_fault(
        {.fault = fault::CannedResponse{testing::matrix_error(403, "M_FORBIDDEN", "no")},
         .method = "PUT",
         .times = std::nullopt});
    const auto got = send("paste-refused", encoded_image(32, 32, "PNG"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), MediaFailure::other);
    std::size_t puts = 0;
    for (const auto& request : server.requests())
        puts += request.method == "PUT";
    // A refusal of the very first request settles that nothing was posted, so the failure can be
    // reported after one PUT.
    EXPECT_EQ(puts, 1u);
}

TEST_F(ImageSendIt, ARefusalAfterALostAnswerIsNoFailureWhileTheImageMayBePosted) {
    start();
    const auto before = events_of(room, "m.room.message").size();
    // The first attempt's answer is lost (twice: the transport asks once more by itself), so
    // the server may hold the message; the refusal that follows does not prove otherwise, and
    // the image is asked for again until the server tells.
    server.add_fault({.fault = fault::DropConnection{}, .method = "PUT", .times = 2});
    // This fault takes its turn once the two drops are used up; after it the server answers
    // normally.
    server.add_fault(
        {.fault = fault::CannedResponse{testing::matrix_error(403, "M_FORBIDDEN", "no")},
         .method = "PUT",
         .times = 1});
    const auto sent = send("paste-unsure", encoded_image(32, 32, "PNG"));
    ASSERT_TRUE(sent) << static_cast<int>(sent.error());
    EXPECT_EQ(events_of(room, "m.room.message").size(), before + 1);
    std::size_t puts = 0;
    for (const auto& request : server.requests())
        puts += request.method == "PUT" && request.path.ends_with("/paste-unsure");
    // Two dropped, one refused, one accepted. Stopping at the 403 would give three and report a
    // failure for an image that may be in the room.
    EXPECT_EQ(puts, 4u);
}

TEST_F(ImageSendIt, InAnEncryptedRoomTheFileIsUploadedEncrypted) {
    std::string secret_room;
    server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder anna(state, "@anna:localhost");
        secret_room = anna.encrypted_room("Segreti", {other});
    });
    // The room was made after the harness had set up its client, so a sync has to bring it in
    // before the send; a room the account is not known to be in is refused.
    auto connection = mx::SlidingSyncConnection::open(client, 0ms, 5s);
    ASSERT_TRUE(connection);
    (*connection)->subscribe(secret_room);
    ASSERT_TRUE(engine.run((*connection)->sync_once()).has_value());
    start();

    const auto png = encoded_image(64, 64, "PNG");
    const auto sent = send("paste-secret", png, {secret_room, account});
    ASSERT_TRUE(sent) << static_cast<int>(sent.error());
    EXPECT_TRUE(events_of(secret_room, "m.room.message").empty()) << "nothing in the clear";
    ASSERT_EQ(events_of(secret_room, "m.room.encrypted").size(), 1u);
    bool uploaded_clear = false;
    std::size_t uploads = 0;
    // Stored files are compared with the plain PNG byte for byte. The count of exactly one keeps
    // the check from passing because nothing was uploaded.
    server.with_state([&](testing::HomeserverState& state) {
        for (const auto& [id, file] : state.media.files) {
            ++uploads;
            uploaded_clear = uploaded_clear || file.bytes == std::string(png.begin(), png.end());
        }
    });
    EXPECT_EQ(uploads, 1u);
    EXPECT_FALSE(uploaded_clear) << "the server never sees the picture";
}

} // namespace
} // namespace pomeli::engine
