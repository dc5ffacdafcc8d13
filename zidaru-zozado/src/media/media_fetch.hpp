// Fetching the picture of an image message or the poster of a video message for the desktop:
// the media found in the message's content, a small server thumbnail tried first for a
// preview, the whole file otherwise, decoded to fit; every fetch bounded in time and ended
// promptly when the desktop cancels it.
#pragma once

#include "matrix-client/src/media/media_source.hpp"
#include "matrix-client/src/media/media_transfer.hpp"
#include "zidaru-zozado/src/channel/media_messages.hpp"
#include "zidaru-zozado/src/media/image_decoding.hpp"
#include "zidaru-zozado/src/media/media_cache.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

inline constexpr std::chrono::seconds media_fetch_deadline{15};
inline constexpr std::chrono::milliseconds media_cancel_slice{20};
// The server thumbnail a preview starts from.
inline constexpr mx::ThumbnailSpec preview_thumbnail{320, 240, mx::ThumbnailMethod::scale, false};

// A fetched picture: the file as downloaded (what the media cache keeps), its decoded and
// fitted pixels, and whether the file is the server's thumbnail or the whole image.
struct ImageAnswer {
    std::vector<std::uint8_t> bytes;
    DecodedPicture image;
    CachedMediaKind kind = CachedMediaKind::full;
};

using ImageOutcome = std::expected<ImageAnswer, MediaFailure>;

// The picture of an `m.image` content: its declared media type (one of the four image types)
// and where the file lives. unusable for any other message, a missing or other type, or no
// usable source.
struct ImageMessageMedia {
    std::string media_type;
    mx::MediaSource source;
};
std::expected<ImageMessageMedia, MediaFailure> image_message_media(const nlohmann::json& content);

// The file of a message's attachment: its encrypted `file` wins over a plain `url`; nothing when
// neither is usable.
std::optional<mx::MediaSource> attachment_source(const nlohmann::json& content);

// The poster of an `m.video` content: nothing when the video has none; unusable for any other
// message or a poster without a usable source.
std::expected<std::optional<mx::MediaSource>, MediaFailure>
video_poster_source(const nlohmann::json& content);

// An image message's picture, as a preview (from the server thumbnail when a plain file has a
// usable one, else from the whole file) or in full. too_large when the file is over its cap,
// other for any other failed download (an encrypted file whose hash differs among them).
boost::asio::awaitable<ImageOutcome> fetch_image_media(std::shared_ptr<mx::Client> client,
                                                       boost::asio::any_io_executor pool,
                                                       nlohmann::json content, bool full,
                                                       RequestTicket ticket);

// A video message's poster as a preview, from the server thumbnail only. unusable when the
// video has no poster or it is no picture, too_large over the thumbnail cap.
boost::asio::awaitable<ImageOutcome> fetch_video_poster(std::shared_ptr<mx::Client> client,
                                                        boost::asio::any_io_executor pool,
                                                        nlohmann::json content,
                                                        RequestTicket ticket);

// Runs `fetch` until it ends, the ticket is cancelled (cancelled, seen within 20 ms) or the
// deadline passes (timed_out); the fetch is then cancelled and its result dropped. A result that
// arrives after the ticket was cancelled is dropped too.
boost::asio::awaitable<ImageOutcome>
timed_media_fetch(boost::asio::awaitable<ImageOutcome> fetch, RequestTicket ticket,
                  std::chrono::steady_clock::duration deadline = media_fetch_deadline);

} // namespace pomeli::engine
