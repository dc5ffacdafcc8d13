// Media over the authenticated media API: whole files, server-made thumbnails and uploads, each
// with a cap on what the server may send back and an idle time-out, so that one stalled server
// holds no request for longer than that.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/identifiers.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

class HttpClient;
class SecretBuffer;
struct Url;

inline constexpr std::size_t thumbnail_answer_cap = 1024 * 1024;
inline constexpr std::size_t full_file_answer_cap = 25 * 1024 * 1024;
inline constexpr std::size_t upload_answer_cap = 64 * 1024;
inline constexpr std::chrono::seconds media_idle_timeout{10};

struct MediaTransferLimits {
    std::size_t max_body_bytes = full_file_answer_cap; // over it: ErrorKind::body_too_large
    std::chrono::milliseconds timeout{std::chrono::minutes(10)};
    std::chrono::seconds idle_timeout = media_idle_timeout; // whole seconds, at least one
};

enum class ThumbnailMethod : std::uint8_t { crop, scale };

struct ThumbnailSpec {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ThumbnailMethod method = ThumbnailMethod::scale;
    bool animated = false;
};

struct DownloadedMedia {
    std::vector<std::uint8_t> bytes;
    std::string content_type; // as the server named it; empty when it named none
};

// GET /v1/media/download/{server}/{media}. http for an error status; body_too_large, timeout
// (also when idle too long) or transport when the body does not arrive whole.
boost::asio::awaitable<std::expected<DownloadedMedia, Error>>
download_media(HttpClient& http, const Url& homeserver, const SecretBuffer& access_token,
               const ContentUri& uri, MediaTransferLimits limits);

// GET /v1/media/thumbnail/{server}/{media} with the requested box, method and animation flag;
// failures as download_media.
boost::asio::awaitable<std::expected<DownloadedMedia, Error>>
download_thumbnail(HttpClient& http, const Url& homeserver, const SecretBuffer& access_token,
                   const ContentUri& uri, const ThumbnailSpec& spec, MediaTransferLimits limits);

// POST /_matrix/media/v3/upload of `bytes` as `content_type`, named `file_name` when given;
// the new content URI. bad_response when the answer carries no usable one.
boost::asio::awaitable<std::expected<ContentUri, Error>>
upload_media(HttpClient& http, const Url& homeserver, const SecretBuffer& access_token,
             std::span<const std::uint8_t> bytes, std::string_view content_type,
             std::optional<std::string_view> file_name, std::chrono::milliseconds timeout);

} // namespace pomeli::mx
