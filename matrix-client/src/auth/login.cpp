// Login flows and password login over the Matrix request layer.
#include "matrix-client/src/auth/login.hpp"

#include "matrix-client/src/auth/secret_json_body.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "matrix-client/src/http/matrix_request.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace pomeli::mx {
namespace {

Error bad_answer(std::string detail) {
    return Error::make(ErrorKind::bad_response, std::move(detail));
}

std::vector<PathSegment> login_path() {
    return {"_matrix", "client", "v3", "login"};
}

// Written once to measure and once to fill, so both passes must produce the same bytes. Escaping
// is counted too: the three-character password a"b takes four bytes in the body, as a\"b.
template <class Out>
void write_login_body(Out& out, std::string_view user, std::string_view password,
                      std::string_view display_name) {
    out.raw(R"({"identifier":{"type":"m.id.user","user":")");
    escape_into(out, user);
    out.raw(R"("},"initial_device_display_name":")");
    escape_into(out, display_name);
    out.raw(R"(","password":")");
    escape_into(out, password);
    out.raw(R"(","type":"m.login.password"})");
}

// Moves a token out of the answer into a wiping buffer, wiping the answer's copy. Nothing when
// the member is absent; bad_response when it is not a string.
std::expected<std::optional<SecretBuffer>, Error> take_token(nlohmann::json& answer,
                                                             std::string_view name) {
    // Absence is a success holding an empty optional, which leaves the caller to decide whether
    // the token was required.
    const auto it = answer.find(name);
    if (it == answer.end())
        return std::nullopt;
    // The message carries the member's name and never its value, so nothing from the answer's
    // token field gets into an error text.
    if (!it->is_string())
        return std::unexpected(bad_answer("login answer: " + std::string(name) + " not a string"));
    return SecretBuffer::take(std::move(it->get_ref<std::string&>()));
}

std::expected<MatrixSession, Error> read_login_answer(nlohmann::json& answer) {
    if (!answer.is_object())
        return std::unexpected(bad_answer("login answer is not an object"));
    // The tokens leave the document first, so they are wiped whatever else is wrong with it.
    auto access_token = take_token(answer, "access_token");
    auto refresh_token = take_token(answer, "refresh_token");
    // The errors are looked at only now, after both tokens have been taken; returning between the
    // two calls would leave the refresh token in the document. If both are malformed, the access
    // token's error is the one reported.
    if (!access_token)
        return std::unexpected(std::move(access_token.error()));
    if (!refresh_token)
        return std::unexpected(std::move(refresh_token.error()));
    // The first test catches a missing member, the second an empty string; both end in the same
    // error.
    if (!*access_token || (*access_token)->empty())
        return std::unexpected(bad_answer("login answer without an access token"));

    const auto user = answer.find("user_id");
    if (user == answer.end() || !user->is_string())
        return std::unexpected(bad_answer("login answer without a user ID"));
    auto user_id = UserId::parse(user->get_ref<const std::string&>());
    if (!user_id)
        return std::unexpected(bad_answer("login answer's user ID does not parse"));
    const auto device = answer.find("device_id");
    if (device == answer.end() || !device->is_string() ||
        device->get_ref<const std::string&>().empty())
        return std::unexpected(bad_answer("login answer without a device ID"));

    // The double dereference goes through the expected and then the optional; the checks above
    // have established that both hold a value.
    MatrixSession session{std::move(*user_id), device->get<std::string>(),
                          std::move(**access_token), std::nullopt};
    // An empty refresh token is no token at all.
    if (*refresh_token && !(*refresh_token)->empty())
        session.refresh_token = std::move(**refresh_token);
    return session;
}

} // namespace

// Both texts are checked before anything is written because escape_into passes bytes from 0x20 up
// through as they are, so invalid UTF-8 would end up in the body.
std::expected<SecretBuffer, Error>
password_login_body(const UserId& user, const SecretBuffer& password,
                    std::string_view initial_device_display_name) {
    if (!is_valid_utf8(password.view()))
        return std::unexpected(Error::make(ErrorKind::invalid_input, "password is not UTF-8"));
    if (!is_valid_utf8(initial_device_display_name))
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "device display name is not UTF-8"));
    return secret_json_body([&](auto& out) {
        write_login_body(out, user.str(), password.view(), initial_device_display_name);
    });
}

// `http` and `homeserver` are references used by the call, so the caller keeps them alive until
// the coroutine has finished.
boost::asio::awaitable<std::expected<LoginFlows, Error>>
request_login_flows(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout) {
    MatrixRequest request;
    request.path = login_path();
    request.timeout = timeout;
    request.max_body_bytes = login_answer_cap;
    auto answer = co_await matrix_call(http, homeserver, nullptr, std::move(request));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    if (!answer->is_object())
        co_return std::unexpected(bad_answer("login flows answer is not an object"));
    const auto flows = answer->find("flows");
    // An empty array is accepted and yields no types; only a missing or non-array member is
    // refused.
    if (flows == answer->end() || !flows->is_array())
        co_return std::unexpected(bad_answer("login flows answer without flows"));
    LoginFlows result;
    for (const auto& flow : *flows) {
        // For an entry that is not an object, `type` is a mere placeholder. The is_object test
        // comes first in the condition below, so the iterator is not dereferenced in that case.
        const auto type = flow.is_object() ? flow.find("type") : flow.end();
        if (!flow.is_object() || type == flow.end() || !type->is_string() ||
            type->get_ref<const std::string&>().empty())
            co_return std::unexpected(bad_answer("login flow without a type"));
        result.types.push_back(type->get<std::string>());
    }
    co_return result;
}

boost::asio::awaitable<std::expected<MatrixSession, Error>>
login_with_password(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
                    const UserId& user, const SecretBuffer& password,
                    std::string_view initial_device_display_name) {
    // Made before the first suspension: the caller's password and name need not outlive it.
    auto body = password_login_body(user, password, initial_device_display_name);
    // This must come before the body's address is taken below, since a failed result holds no
    // buffer to point to.
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    MatrixRequest request;
    request.method = "POST";
    request.path = login_path();
    // The request only points to the body, which stays in this coroutine's frame until the answer
    // has been read.
    request.secret_body = &*body;
    request.timeout = timeout;
    request.max_body_bytes = login_answer_cap;
    request.answer_holds_secret = true;
    // No access token is passed, as there is no session yet.
    auto answer = co_await matrix_call(http, homeserver, nullptr, std::move(request));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    // The answer is handed over as a mutable object because reading it moves the tokens out.
    co_return read_login_answer(*answer);
}

} // namespace pomeli::mx
