// JSON answers and Matrix errors for the fixture homeserver's handlers.
#pragma once

#include "testing/homeserver/http_message.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string_view>

namespace pomeli::testing {

HttpResponse json_response(int status, const nlohmann::json& body);
// {"errcode": ..., "error": ...} with that status.
HttpResponse matrix_error(int status, std::string_view errcode, std::string_view message);
// 429 M_LIMIT_EXCEEDED carrying retry_after_ms (and a Retry-After header rounded up to seconds).
HttpResponse rate_limited(std::chrono::milliseconds retry_after);

// The request body as a JSON object, or the error a homeserver answers: M_NOT_JSON when it
// does not parse, M_BAD_JSON when it parses to something other than an object.
std::expected<nlohmann::json, HttpResponse> json_object_body(const HttpRequest& request);

// A member of a request object: nothing when absent, the error response (M_BAD_JSON) when it
// has the wrong type. Used as `auto x = string_member(body, "x"); if (!x) return x.error();`.
std::expected<std::optional<std::string>, HttpResponse>
optional_string_member(const nlohmann::json& object, std::string_view name);
// Same, but absence is M_MISSING_PARAM.
std::expected<std::string, HttpResponse> string_member(const nlohmann::json& object,
                                                       std::string_view name);

} // namespace pomeli::testing
