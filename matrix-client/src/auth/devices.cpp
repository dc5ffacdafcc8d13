// Device listing, renaming and deletion over the Matrix request layer.
#include "matrix-client/src/auth/devices.hpp"

#include "matrix-client/src/auth/secret_json_body.hpp"
#include "matrix-client/src/auth/session_call.hpp"
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/core/utf8.hpp"

#include <algorithm>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {
namespace {

using nlohmann::json;

// An account with hundreds of devices still answers in far less.
constexpr std::size_t devices_answer_cap = 4 * 1024 * 1024;
constexpr std::size_t small_answer_cap = 64 * 1024;

// An absent member and one of another type both come back as nullopt, so callers cannot tell them
// apart; an empty string is returned as a value.
std::optional<std::string> optional_text(const json& object, std::string_view name) {
    const auto* value = json_member(object, name);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// Only a missing or non-array `devices` fails the whole answer. A bad entry costs just itself:
// from [7, {"device_id":""}, {"device_id":"A"}] one device, A, is returned, and an empty array
// gives an empty list. Order and duplicates are kept.
std::expected<std::vector<ServerDevice>, Error> read_devices(const json& answer) {
    const auto* devices = json_member(answer, "devices");
    if (devices == nullptr || !devices->is_array())
        return std::unexpected(
            Error::make(ErrorKind::bad_response, "devices answer without a device list"));
    std::vector<ServerDevice> out;
    for (const auto& entry : *devices) {
        if (!entry.is_object())
            continue;
        auto id = optional_text(entry, "device_id");
        if (!id || id->empty())
            continue;
        // The timestamp starts out as nullopt and is set only if the member exists, so a device
        // without one is not mistaken for one last seen at 0.
        ServerDevice device{std::move(*id), optional_text(entry, "display_name"),
                            optional_text(entry, "last_seen_ip"), std::nullopt};
        if (const auto* seen = json_member(entry, "last_seen_ts"))
            device.last_seen_ts = json_unsigned(*seen);
        out.push_back(std::move(device));
    }
    return out;
}

// secret_json_body runs this twice, first to count and then to fill, so it must write the same
// bytes both times and depend on nothing that changes in between. Every value that is not a
// literal goes through escape_into, or a quote in a password would end its string early.
template <class Out>
void write_delete_body(Out& out, const std::vector<std::string>& device_ids,
                       std::string_view user_id, const PasswordStage& auth) {
    out.raw(R"({"auth":{"identifier":{"type":"m.id.user","user":")");
    escape_into(out, user_id);
    out.raw(R"("},"password":")");
    escape_into(out, auth.password.view());
    out.raw(R"(","session":")");
    escape_into(out, auth.session);
    out.raw(R"(","type":"m.login.password"},"devices":[)");
    for (std::size_t i = 0; i < device_ids.size(); ++i) {
        // The comma belongs to the following element: IDs A and B give ["A","B"], one ID gives
        // ["A"], and none gives [].
        out.raw(i == 0 ? "\"" : ",\"");
        escape_into(out, device_ids[i]);
        out.raw("\"");
    }
    out.raw("]}");
}

MatrixRequest delete_request(std::chrono::milliseconds timeout) {
    MatrixRequest request;
    request.method = "POST";
    request.path = {"_matrix", "client", "v3", "delete_devices"};
    request.timeout = timeout;
    request.max_body_bytes = small_answer_cap;
    return request;
}

} // namespace

boost::asio::awaitable<std::expected<std::vector<ServerDevice>, Error>>
list_devices(Client& client) {
    MatrixRequest request;
    request.path = {"_matrix", "client", "v3", "devices"};
    request.max_body_bytes = devices_answer_cap;
    auto calling = session_call(client, std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return read_devices(*answer);
}

boost::asio::awaitable<std::expected<void, Error>>
rename_device(Client& client, std::string device_id, std::string display_name) {
    MatrixRequest request;
    request.method = "PUT";
    request.path = {"_matrix", "client", "v3", "devices", PathSegment::text(device_id)};
    request.body = json{{"display_name", std::move(display_name)}};
    request.max_body_bytes = small_answer_cap;
    auto calling = session_call(client, std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, Error>{};
}

// `auth` holds the password by reference, so the caller's buffer has to live until the body has
// been written from it. All checks come before the request is made, so a failed one sends nothing.
boost::asio::awaitable<std::expected<void, Error>>
delete_devices(Client& client, std::vector<std::string> device_ids,
               std::optional<PasswordStage> auth) {
    const auto* session = client.session();
    if (session == nullptr)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "no signed-in session"));
    // Checked for both kinds of body: escape_into copies bytes from 0x20 up unchanged, and the
    // JSON library's serialiser throws by default on invalid UTF-8.
    if (!std::ranges::all_of(device_ids, [](const auto& id) { return is_valid_utf8(id); }))
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "a device ID is not UTF-8"));
    auto request = delete_request(client.request_timeout());
    // Declared outside the branch because the request only points to it: it has to stay in the
    // coroutine frame until the answer has arrived.
    std::optional<SecretBuffer> body;
    if (auth) {
        if (!is_valid_utf8(auth->password.view()))
            co_return std::unexpected(
                Error::make(ErrorKind::invalid_input, "password is not UTF-8"));
        const std::string user_id = session->user_id.str();
        auto written = secret_json_body(
            [&](auto& out) { write_delete_body(out, device_ids, user_id, *auth); });
        if (!written)
            co_return std::unexpected(std::move(written.error()));
        body = std::move(*written);
        request.secret_body = &*body;
    } else {
        // Without a password stage there is nothing secret in the body, so an ordinary JSON value
        // will do.
        request.body = json{{"devices", device_ids}};
    }
    auto calling = session_call(client, std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, Error>{};
}

// A password stage combined with others does not count: {password} beside {recaptcha, password}
// gives true, {recaptcha, password} alone gives false, and so does a challenge without flows.
bool offers_password_alone(const AuthChallenge& challenge) {
    return std::ranges::any_of(challenge.flows, [](const std::vector<std::string>& stages) {
        return stages.size() == 1 && stages.front() == "m.login.password";
    });
}

} // namespace pomeli::mx
