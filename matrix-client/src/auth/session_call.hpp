// One request with the client's session: the access token copied for the call, so a logout
// while it is out cannot pull it away. The library's own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/http/matrix_request.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>

namespace pomeli::mx {

class Client;

// invalid_input, with nothing sent, without a session or once the client is shut down.
boost::asio::awaitable<std::expected<nlohmann::json, Error>> session_call(Client& client,
                                                                          MatrixRequest request);

} // namespace pomeli::mx
