// The whoami request over the Matrix request layer.
#include "matrix-client/src/auth/whoami.hpp"

#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/http/matrix_request.hpp"

#include <nlohmann/json.hpp>

namespace pomeli::mx {

// Sends one whoami request with the given token and turns the JSON answer into a WhoAmI, checking
// its shape before each read: the object, then the user ID, then the device ID. A failed request
// passes its error on unchanged, while an answer of the wrong shape becomes bad_response.
boost::asio::awaitable<std::expected<WhoAmI, Error>>
request_whoami(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
               const SecretBuffer& access_token) {
    MatrixRequest request;
    request.path = {"_matrix", "client", "v3", "account", "whoami"};
    request.timeout = timeout;
    request.max_body_bytes = whoami_answer_cap;
    auto answer = co_await matrix_call(http, homeserver, &access_token, std::move(request));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    if (!answer->is_object())
        co_return std::unexpected(
            Error::make(ErrorKind::bad_response, "whoami answer is not an object"));
    const auto user = answer->find("user_id");
    // The tests run left to right: get_ref throws on a value of another type, so it must follow
    // is_string.
    if (user == answer->end() || !user->is_string() ||
        !UserId::parse(user->get_ref<const std::string&>()))
        co_return std::unexpected(
            Error::make(ErrorKind::bad_response, "whoami answer without a valid user ID"));
    WhoAmI who{user->get<std::string>(), std::nullopt};
    if (const auto device = answer->find("device_id"); device != answer->end()) {
        if (!device->is_string())
            co_return std::unexpected(
                Error::make(ErrorKind::bad_response, "whoami answer's device ID not a string"));
        // An empty string leaves device_id unset, as a missing key does; a JSON null was refused
        // above.
        if (!device->get_ref<const std::string&>().empty())
            who.device_id = device->get<std::string>();
    }
    co_return who;
}

} // namespace pomeli::mx
