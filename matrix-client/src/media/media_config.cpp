// The media configuration request over the Matrix request layer.
#include "matrix-client/src/media/media_config.hpp"

#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/http/matrix_request.hpp"

#include <nlohmann/json.hpp>

namespace pomeli::mx {

// Asks the homeserver for its media configuration with the user's token and hands back the upload
// limit. Errors from matrix_call pass through unchanged, and an answer that is not a JSON object
// is refused before any member is read.
boost::asio::awaitable<std::expected<MediaConfig, Error>>
request_media_config(HttpClient& http, const Url& homeserver, std::chrono::milliseconds timeout,
                     const SecretBuffer& access_token) {
    MatrixRequest request;
    request.path = {"_matrix", "client", "v1", "media", "config"};
    request.timeout = timeout;
    request.max_body_bytes = media_config_answer_cap;
    auto answer = co_await matrix_call(http, homeserver, &access_token, std::move(request));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    if (!answer->is_object())
        co_return std::unexpected(
            Error::make(ErrorKind::bad_response, "media config answer is not an object"));
    MediaConfig config;
    // A missing member leaves upload_size empty, which means no limit. One that json_unsigned
    // cannot read fails the call instead, or a broken limit would look like none.
    if (const auto* size = json_member(*answer, "m.upload.size")) {
        config.upload_size = json_unsigned(*size);
        if (!config.upload_size)
            co_return std::unexpected(Error::make(
                ErrorKind::bad_response, "media config's upload size is not a count of bytes"));
    }
    co_return config;
}

} // namespace pomeli::mx
