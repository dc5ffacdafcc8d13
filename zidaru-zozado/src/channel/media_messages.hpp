// The media viewer's requests to the media loop and their results: decoded pictures,
// thumbnails, video files for the external opener, attachments saved where the user chose, and
// sending a pasted picture.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/worker/request_slot.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pomeli::engine {

// The failure code of every media answer; 5 is never used.
enum class MediaFailure : std::uint8_t {
    undecodable = 0,
    unusable = 1, // not a picture or attachment with usable media
    too_large = 2,
    cancelled = 3,
    refused = 4,   // SendImage refused before any network work
    timed_out = 6, // SendImage not done within 30 s
    other = 7,     // among them the one the UI makes when the worker is gone
};

// Which picture an `Image` asks for.
enum class ImageSize : std::uint8_t {
    preview = 0, // 320 x 240
    full = 1,    // 4096 x 4096
};

// The text a `SendImage` may carry, in bytes.
inline constexpr std::size_t min_send_image_text_bytes = 1;
inline constexpr std::size_t max_send_image_text_bytes = 256;

// A decoded picture: tightly packed rows of 8-bit RGBA pixels.
struct DecodedPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Fetched media: the bytes as the server gave them and their decoded picture.
struct FetchedMedia {
    std::vector<std::uint8_t> bytes;
    DecodedPicture picture;
};

namespace media_request {
// Upload the bytes (a PNG file) as an image and send it to the room; it has no ticket and
// always runs. `text` is the message's transaction ID: the answer and any retry are matched by
// it, and the server posts one message per transaction ID however often it is sent.
struct SendImage {
    domain::RoomKey room;
    std::string text;
    std::vector<std::uint8_t> bytes;
};
struct Image {
    RequestTicket ticket;
    std::string event_id;
    ImageSize size = ImageSize::preview;
};
struct VideoFile {
    RequestTicket ticket;
    std::string event_id;
};
// Saves the attachment of the event to `destination`, an absolute path the user chose; runs
// as a job of its own, so the viewer and the previews are served meanwhile.
struct BackgroundFetch {
    RequestTicket ticket;
    std::string event_id;
    std::string uri; // mxc:// form
    std::filesystem::path destination{};
};
struct Thumbnail {
    RequestTicket ticket;
    std::string event_id;
};
} // namespace media_request

using MediaRequest =
    std::variant<media_request::SendImage, media_request::Image, media_request::VideoFile,
                 media_request::BackgroundFetch, media_request::Thumbnail>;

namespace media_result {
// The event ID of the image message posted, or why it was not.
struct SendImageDone {
    domain::RoomKey room;
    std::string text;
    std::expected<std::string, MediaFailure> outcome;
};
// Answers `Image` and `Thumbnail`.
struct MediaData {
    RequestTicket ticket;
    std::string event_id;
    std::expected<FetchedMedia, MediaFailure> outcome;
};
struct VideoFileReady {
    RequestTicket ticket;
    std::string event_id;
    std::expected<std::filesystem::path, MediaFailure> outcome;
};
// Answers `BackgroundFetch`: the attachment is in its destination, or why not (too_large when
// it is over the attachment limit).
struct BackgroundFetchDone {
    RequestTicket ticket;
    std::string event_id;
    std::expected<void, MediaFailure> outcome;
};
} // namespace media_result

using MediaResult = std::variant<media_result::SendImageDone, media_result::MediaData,
                                 media_result::VideoFileReady, media_result::BackgroundFetchDone>;

// The ticket of a request or result; none for `SendImage` and `SendImageDone`, which have none.
const RequestTicket* media_ticket(const MediaRequest& request);
const RequestTicket* media_ticket(const MediaResult& result);

// Whether the media loop drops a request it has just taken, without an answer: a cancelled
// `Image`, `VideoFile` or `Thumbnail`, or any of them once the worker stops; a cancelled
// `BackgroundFetch` (its job still starts after the stop and ends at once); never a
// `SendImage`.
bool media_request_dropped(const MediaRequest& request, bool stop_set);

// Whether a `SendImage` text has an acceptable length (1 to 256 bytes).
bool send_image_text_acceptable(std::string_view text);

} // namespace pomeli::engine
