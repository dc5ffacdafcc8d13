// Asking the server whom an access token belongs to.
#pragma once

#include "matrix-client/src/core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace pomeli::mx {

class HttpClient;
class SecretBuffer;
struct Url;

struct WhoAmI {
    std::string user_id;                  // as the server sent it (checked to parse as a user ID)
    std::optional<std::string> device_id; // absent when the server sent none
};

inline constexpr std::size_t whoami_answer_cap = 64 * 1024;

// GET /v3/account/whoami. bad_response when the user ID is missing or does not parse, or the
// device ID is there but not a string; an empty device ID counts as none.
boost::asio::awaitable<std::expected<WhoAmI, Error>>
request_whoami(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
               const SecretBuffer& access_token);

} // namespace pomeli::mx
