// The HTTP/1.1 requests and responses the fixture homeserver reads and writes, and the narrow
// parser for request heads that it needs: requests come from curl, with Content-Length bodies.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli::testing {

struct HttpHeader {
    std::string name{};
    std::string value{};
};

// One request as it arrived. It is also the entry of the request log, so it keeps everything a
// test may want to check: the raw target, every header (Authorization included) and the body.
struct HttpRequest {
    std::string method{};
    std::string target{};                       // as sent: path and query, still percent-encoded
    std::string path;                           // the target up to "?", still percent-encoded
    std::map<std::string, std::string> query{}; // percent-decoded; a repeated name keeps the last
    std::vector<HttpHeader> headers{};
    std::string body{};

    // The first header of that name (names compare without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<HttpHeader>
        headers{}; // besides Content-Length and Connection, which the server sets
    std::string body{};

    HttpResponse& with_header(std::string name, std::string value) {
        headers.push_back({std::move(name), std::move(value)});
        return *this;
    }
};

// Percent-decodes a path segment or query component; nothing for a broken escape
// ("%4", "%zz"). With `plus_is_space`, "+" decodes to a space as forms encode it.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

// What was wrong with a request head. Each carries the status the server answers with.
struct HeadError {
    int status;
    std::string message;
};

// The request line and headers, parsed; the body is read after it.
struct RequestHead {
    HttpRequest request; // without its body
    std::size_t content_length = 0;
    bool keep_alive = true;
    bool expects_continue = false;
};

// Parses the head (everything before the blank line, without it). Refuses what it cannot
// frame safely: a Transfer-Encoding (chunked bodies are not read, so that a body is never
// mistaken for the next request), several differing Content-Lengths, a malformed line.
std::optional<RequestHead> parse_request_head(std::string_view head, HeadError& error);

std::string_view reason_phrase(int status);

// The status line and headers of a response, Content-Length set to `content_length`
// (nothing: no Content-Length, the body ends when the connection does).
std::string serialize_head(const HttpResponse& response, std::optional<std::size_t> content_length,
                           bool keep_alive);

} // namespace pomeli::testing
