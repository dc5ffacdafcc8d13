// Faults a test scripts on the fixture homeserver: what goes wrong, and on which requests.
#pragma once

#include "testing/homeserver/http_message.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace pomeli::testing::fault {

// Waits this long, then answers as usual.
struct Delay {
    std::chrono::milliseconds duration{};
};
// 429 M_LIMIT_EXCEEDED with retry_after_ms.
struct RateLimit {
    std::chrono::milliseconds retry_after{1000};
};
// A server failure, {"errcode":"M_UNKNOWN"} with this status (500 to 599).
struct ServerError {
    int status = 500;
};
// Any 3xx with a Location header; an empty location sends none.
struct Redirect {
    int status = 302;
    std::string location{};
};
// A 200 whose body is exactly `bytes` bytes of valid JSON (an object with one long string
// member; below 14 bytes only padding). Without `announce_length` there is no Content-Length
// and the body ends when the server closes the connection.
struct OversizedBody {
    std::size_t bytes = 0;
    bool announce_length = true;
};
// A 200 that announces `declared_length` bytes, sends the first `sent_bytes` of them, then
// closes the connection.
struct TruncatedBody {
    std::size_t declared_length = 0;
    std::size_t sent_bytes = 0;
};
// Closes the connection without answering.
struct DropConnection {};
// Handles the request as usual, so whatever it changes is kept, then closes the connection
// before the answer goes out: the client cannot tell whether the server acted.
struct DropAfterHandling {};
// Handles the request as usual, then never answers: the server has acted and the client waits.
struct HangAfterHandling {};
// Handles the request as usual, then answers only after this long: the server has acted and
// the answer is still on its way.
struct AnswerLate {
    std::chrono::milliseconds duration{};
};
// Never answers; the connection stays open until the client gives up or the server stops.
struct HangRequest {};
// The route's answer with this Content-Type instead of its own.
struct WrongContentType {
    std::string content_type{};
};
// The route's answer with its full Content-Length, its body sent `step_bytes` at a time with
// `interval` between the steps: a long interval is a body that stalls after its first step.
struct SlowBody {
    std::size_t step_bytes = 1;
    std::chrono::milliseconds interval{};
};
// Answers with exactly this response instead of the route's.
struct CannedResponse {
    HttpResponse response{};
};

} // namespace pomeli::testing::fault

namespace pomeli::testing {

using Fault = std::variant<fault::Delay, fault::RateLimit, fault::ServerError, fault::Redirect,
                           fault::OversizedBody, fault::TruncatedBody, fault::DropConnection,
                           fault::DropAfterHandling, fault::HangAfterHandling, fault::HangRequest,
                           fault::CannedResponse, fault::WrongContentType, fault::SlowBody,
                           fault::AnswerLate>;

// Which requests a fault hits. Rules are tried in the order they were added; the first that
// matches and has uses left takes the request.
struct FaultRule {
    Fault fault{};
    std::string path{};   // the request's path exactly as sent (no query); empty: any path
    std::string method{}; // empty: any method
    // How many matching requests it hits; nothing: every one, until the faults are cleared.
    std::optional<std::size_t> times = 1;
};

} // namespace pomeli::testing
