// The profile request over the Matrix request layer.
#include "matrix-client/src/profile/profile.hpp"

#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/http/matrix_request.hpp"

#include <nlohmann/json.hpp>

namespace pomeli::mx {

boost::asio::awaitable<std::expected<UserProfile, Error>>
request_profile(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
                const SecretBuffer& access_token, const UserId& user) {
    MatrixRequest request;
    request.path = {"_matrix", "client", "v3", "profile", user};
    request.timeout = timeout;
    request.max_body_bytes = profile_answer_cap;
    auto answer = co_await matrix_call(http, homeserver, &access_token, std::move(request));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    if (!answer->is_object())
        co_return std::unexpected(
            Error::make(ErrorKind::bad_response, "profile answer is not an object"));
    UserProfile profile;
    if (const auto* name = json_member(*answer, "displayname"); name && name->is_string())
        profile.display_name = name->get<std::string>();
    // The URL goes on to avatar downloads, so only one that names a media item safely is kept.
    if (const auto* avatar = json_member(*answer, "avatar_url"); avatar && avatar->is_string())
        if (ContentUri::parse(avatar->get_ref<const std::string&>()))
            profile.avatar_url = avatar->get<std::string>();
    co_return profile;
}

} // namespace pomeli::mx
