// The Matrix request layer: builds a client-server API URL from the homeserver URL and
// percent-encoded path segments, sends a JSON body with the access token as a header, and
// turns the answer into a JSON document or the library's Error.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/http/url.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli::mx {

class HttpClient;
class SecretBuffer;

// One path segment, percent-encoded when made, so no value can add a segment, a query or a
// fragment. Identifiers come in as their checked types; other text (transaction IDs, event
// types, API words) through `text`.
class PathSegment {
  public:
    PathSegment(const char* api_word) : encoded_(percent_encode_component(api_word)) {}
    PathSegment(const UserId& id) : encoded_(percent_encode_component(id.str())) {}
    PathSegment(const RoomId& id) : encoded_(percent_encode_component(id.str())) {}
    PathSegment(const EventId& id) : encoded_(percent_encode_component(id.str())) {}
    PathSegment(const RoomAlias& alias) : encoded_(percent_encode_component(alias.str())) {}
    PathSegment(const ServerName& name) : encoded_(percent_encode_component(name.str())) {}
    static PathSegment text(std::string_view value) { return PathSegment(value, 0); }

    const std::string& encoded() const { return encoded_; }

  private:
    PathSegment(std::string_view value, int) : encoded_(percent_encode_component(value)) {}
    std::string encoded_;
};

struct MatrixRequest {
    std::string method = "GET";
    std::vector<PathSegment> path; // after the homeserver URL's own path
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<nlohmann::json> body;
    // A body already serialised as JSON, for one that carries a secret (a password): it never
    // passes through a JSON value, and the transport wipes its copy once sent. Borrowed: it
    // must outlive the call. Sent instead of `body` when set.
    const SecretBuffer* secret_body = nullptr;
    std::optional<std::chrono::milliseconds> timeout;
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    // The answer carries a secret (an access token): the raw body is wiped once parsed.
    bool answer_holds_secret = false;
    // A POST the server may see twice without harm (see HttpRequest::repeat_safe).
    bool repeat_safe = false;
};

// The URL of an API path under `homeserver` (whose path ends in "/"), with the query
// parameters percent-encoded.
std::string api_url(const Url& homeserver, const std::vector<PathSegment>& path,
                    const std::vector<std::pair<std::string, std::string>>& query = {});

// Sends the request and reads the answer: a 2xx answer's body as JSON (bad_response when
// it is not JSON), any other status as an http Error with the server's errcode, error and
// retry delay. `access_token` (nothing: unauthenticated) becomes "Authorization: Bearer".
boost::asio::awaitable<std::expected<nlohmann::json, Error>>
matrix_call(HttpClient& client, const Url& homeserver, const SecretBuffer* access_token,
            MatrixRequest request);

// The same call, for a caller that reads a large answer its own way: a 2xx answer's status
// and body as they came (the caller wipes a body that holds a secret), any other answer the
// same Error as above.
struct MatrixTextAnswer {
    int status = 0;
    std::string body;
};
boost::asio::awaitable<std::expected<MatrixTextAnswer, Error>>
matrix_call_text(HttpClient& client, const Url& homeserver, const SecretBuffer* access_token,
                 MatrixRequest request);

} // namespace pomeli::mx
