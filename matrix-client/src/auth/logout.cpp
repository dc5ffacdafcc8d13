// The logout request over the Matrix request layer.
#include "matrix-client/src/auth/logout.hpp"

#include "matrix-client/src/http/matrix_request.hpp"

#include <nlohmann/json.hpp>

namespace pomeli::mx {

// The token is passed on by address, so the caller must keep it, the client and the URL alive
// until the coroutine finishes.
boost::asio::awaitable<std::expected<void, Error>>
request_logout(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
               const SecretBuffer& access_token) {
    MatrixRequest request;
    request.method = "POST";
    request.path = {"_matrix", "client", "v3", "logout"};
    // Set explicitly to send {}: a default-constructed JSON value would be null.
    request.body = nlohmann::json::object();
    request.timeout = timeout;
    request.max_body_bytes = logout_answer_cap;
    auto answer = co_await matrix_call(http, homeserver, &access_token, std::move(request));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    // Any object counts as success and its members are ignored; an array or null is refused.
    if (!answer->is_object())
        co_return std::unexpected(
            Error::make(ErrorKind::bad_response, "logout answer is not an object"));
    co_return std::expected<void, Error>{};
}

} // namespace pomeli::mx
