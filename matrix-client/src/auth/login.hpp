// Signing in with the login API: which login types a homeserver offers, and password login
// with a full user ID. The password goes from its wiping buffer into a body that is itself
// wiped once sent; the answer's tokens go straight into the session's wiping buffers.
#pragma once

#include "matrix-client/src/auth/matrix_session.hpp"
#include "matrix-client/src/core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

class HttpClient;
struct Url;

struct LoginFlows {
    std::vector<std::string> types;
};

// Far beyond any real answer of these endpoints; an answer past it is refused unread.
inline constexpr std::size_t login_answer_cap = 64 * 1024;

// GET /v3/login. Every flow must name its type; bad_response otherwise.
boost::asio::awaitable<std::expected<LoginFlows, Error>>
request_login_flows(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout);

// POST /v3/login with "m.login.password" and an "m.id.user" identifier holding the full user
// ID. No device ID is proposed and no refresh token asked for. The answer's user ID must parse
// and its device ID and access token be non-empty strings (bad_response otherwise); a refresh
// token the server issues anyway is kept. invalid_input, with nothing sent, for a password or
// display name that is not UTF-8.
boost::asio::awaitable<std::expected<MatrixSession, Error>>
login_with_password(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
                    const UserId& user, const SecretBuffer& password,
                    std::string_view initial_device_display_name);

// The body of that request, serialised straight into a wiping buffer.
std::expected<SecretBuffer, Error>
password_login_body(const UserId& user, const SecretBuffer& password,
                    std::string_view initial_device_display_name);

} // namespace pomeli::mx
