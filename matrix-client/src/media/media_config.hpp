// What the homeserver's media repository allows, as its configuration reports it.
#pragma once

#include "matrix-client/src/core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

namespace pomeli::mx {

class HttpClient;
class SecretBuffer;
struct Url;

struct MediaConfig {
    std::optional<std::uint64_t> upload_size; // bytes; absent when the server sets no limit
};

inline constexpr std::size_t media_config_answer_cap = 64 * 1024;

// GET /v1/media/config. bad_response when the answer is no object or its "m.upload.size" is
// there but not a non-negative integer.
boost::asio::awaitable<std::expected<MediaConfig, Error>>
request_media_config(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
                     const SecretBuffer& access_token);

} // namespace pomeli::mx
