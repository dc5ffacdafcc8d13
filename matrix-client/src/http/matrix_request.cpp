// Matrix requests over the HTTPS transport.
#include "matrix-client/src/http/matrix_request.hpp"

#include "matrix-client/src/core/json_limits.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/http/http_client.hpp"

namespace pomeli::mx {

namespace {

// Wipes the answer's text on every way out.
struct WipeOnExit {
    std::string* text;
    ~WipeOnExit() {
        if (text != nullptr)
            secure_zero(*text);
    }
};

} // namespace

std::string api_url(const Url& homeserver, const std::vector<PathSegment>& path,
                    const std::vector<std::pair<std::string, std::string>>& query) {
    Url url = homeserver;
    url.query.reset();
    url.fragment.reset();
    // The homeserver path ends in "/", i.e. in one empty segment that the API path replaces.
    if (!url.path.empty() && url.path.back().empty())
        url.path.pop_back();
    for (const auto& segment : path)
        url.path.push_back(segment.encoded());
    if (!query.empty()) {
        std::string text;
        for (const auto& [name, value] : query) {
            if (!text.empty())
                text.push_back('&');
            text += percent_encode_component(name);
            text.push_back('=');
            text += percent_encode_component(value);
        }
        url.query = std::move(text);
    }
    return url.serialize();
}

boost::asio::awaitable<std::expected<MatrixTextAnswer, Error>>
matrix_call_text(HttpClient& client, const Url& homeserver, const SecretBuffer* access_token,
                 MatrixRequest request) {
    HttpRequest http;
    http.method = request.method;
    http.url = api_url(homeserver, request.path, request.query);
    http.timeout = request.timeout;
    http.max_body_bytes = request.max_body_bytes;
    http.repeat_safe = request.repeat_safe;
    if (request.secret_body != nullptr) {
        // Sized once, so no reallocation leaves a stray copy of the secret behind.
        http.body.reserve(request.secret_body->size());
        http.body.append(request.secret_body->view());
        http.headers.push_back({"Content-Type", "application/json"});
    } else if (request.body) {
        try {
            http.body = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::exception&) {
            co_return std::unexpected(
                Error::make(ErrorKind::invalid_input, "request body is not valid UTF-8"));
        }
        http.headers.push_back({"Content-Type", "application/json"});
    }
    if (access_token != nullptr) {
        // Sized once, so no reallocation leaves a stray copy of the token behind.
        std::string value;
        value.reserve(7 + access_token->size());
        value.append("Bearer ");
        value.append(access_token->view());
        http.headers.push_back({"Authorization", std::move(value)});
        // The transport wipes the header values it is given once it has copied them.
    }

    auto response = co_await client.send(std::move(http));
    if (!response)
        co_return std::unexpected(std::move(response.error()));
    // On every way out, a broken-off body included: part of a token is still a secret.
    const WipeOnExit wipe{request.answer_holds_secret ? &response->body : nullptr};
    if (response->body_failure)
        co_return std::unexpected(std::move(*response->body_failure));
    if (response->status < 200 || response->status > 299)
        co_return std::unexpected(
            error_from_response(response->status, response->body, response->header("retry-after")));
    co_return MatrixTextAnswer{response->status, std::move(response->body)};
}

boost::asio::awaitable<std::expected<nlohmann::json, Error>>
matrix_call(HttpClient& client, const Url& homeserver, const SecretBuffer* access_token,
            MatrixRequest request) {
    const bool secret = request.answer_holds_secret;
    auto answer = co_await matrix_call_text(client, homeserver, access_token, std::move(request));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    // A token in the answer is wiped however the reading ends.
    const WipeOnExit wipe{secret ? &answer->body : nullptr};
    auto doc = parse_json_limited(answer->body);
    if (!doc) {
        auto e =
            Error::make(ErrorKind::bad_response, "response body is not JSON or nests too deep");
        e.http_status = answer->status;
        co_return std::unexpected(std::move(e));
    }
    co_return std::move(*doc);
}

} // namespace pomeli::mx
