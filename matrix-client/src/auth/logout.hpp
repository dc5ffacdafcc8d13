// Ending a session on the server: its access token and its device.
#pragma once

#include "matrix-client/src/core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>

namespace pomeli::mx {

class HttpClient;
class SecretBuffer;
struct Url;

inline constexpr std::size_t logout_answer_cap = 64 * 1024;

// POST /v3/logout with the session's token. Every failure is returned as it is, M_UNKNOWN_TOKEN
// included: whether a token the server has already forgotten counts as logged out is the
// caller's to decide.
boost::asio::awaitable<std::expected<void, Error>> request_logout(HttpClient& http,
                                                                  const Url& homeserver,
                                                                  std::chrono::milliseconds timeout,
                                                                  const SecretBuffer& access_token);

} // namespace pomeli::mx
