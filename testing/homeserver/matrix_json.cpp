// JSON answers and Matrix errors for the fixture homeserver's handlers.
#include "testing/homeserver/matrix_json.hpp"

#include <string>

namespace pomeli::testing {

HttpResponse json_response(int status, const nlohmann::json& body) {
    HttpResponse response;
    response.status = status;
    response.headers.push_back({"Content-Type", "application/json"});
    // dump() throws when a string is not valid UTF-8, so handlers must put binary data elsewhere
    // than in a JSON body.
    response.body = body.dump();
    return response;
}

HttpResponse matrix_error(int status, std::string_view errcode, std::string_view message) {
    return json_response(status, {{"errcode", errcode}, {"error", message}});
}

HttpResponse rate_limited(std::chrono::milliseconds retry_after) {
    auto response = json_response(429, {{"errcode", "M_LIMIT_EXCEEDED"},
                                        {"error", "Too many requests"},
                                        {"retry_after_ms", retry_after.count()}});
    // Adding 999 makes the integer division round up: 1500 ms becomes 2, 2000 ms stays 2 and 1 ms
    // becomes 1. Rounding down would invite a client to retry too early.
    const auto seconds = (retry_after.count() + 999) / 1000;
    response.with_header("Retry-After", std::to_string(seconds));
    return response;
}

std::expected<nlohmann::json, HttpResponse> json_object_body(const HttpRequest& request) {
    // With exceptions off, a syntax error yields a discarded value instead of a throw. An empty
    // body is not valid JSON either and ends here.
    auto parsed = nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded())
        return std::unexpected(matrix_error(400, "M_NOT_JSON", "Content not JSON."));
    if (!parsed.is_object())
        return std::unexpected(matrix_error(400, "M_BAD_JSON", "Content must be a JSON object."));
    return parsed;
}

std::expected<std::optional<std::string>, HttpResponse>
optional_string_member(const nlohmann::json& object, std::string_view name) {
    const auto it = object.find(name);
    if (it == object.end())
        return std::optional<std::string>();
    // An explicit null is present but not a string, so it gets the type error and does not count
    // as absent.
    if (!it->is_string())
        return std::unexpected(
            matrix_error(400, "M_BAD_JSON", "'" + std::string(name) + "' must be a string"));
    return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::string, HttpResponse> string_member(const nlohmann::json& object,
                                                       std::string_view name) {
    auto member = optional_string_member(object, name);
    if (!member)
        return std::unexpected(member.error());
    if (!*member)
        return std::unexpected(
            matrix_error(400, "M_MISSING_PARAM", "Missing parameter '" + std::string(name) + "'"));
    // The first dereference opens the expected, the second the optional; both were tested above.
    // `member` is local, so its string can be moved out.
    return std::move(**member);
}

} // namespace pomeli::testing
