// Requests with the client's session.
#include "matrix-client/src/auth/session_call.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/http_client.hpp"

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {

boost::asio::awaitable<std::expected<nlohmann::json, Error>> session_call(Client& client,
                                                                          MatrixRequest request) {
    auto http = client.http_client();
    const auto* session = client.session();
    if (!http || session == nullptr)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no signed-in session"));
    const auto token = SecretBuffer::copy_of(session->access_token.bytes());
    const Url homeserver = client.homeserver();
    if (!request.timeout)
        request.timeout = client.request_timeout();
    auto calling = matrix_call(*http, homeserver, &token, std::move(request));
    co_return co_await std::move(calling);
}

} // namespace pomeli::mx
