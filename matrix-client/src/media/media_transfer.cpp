// Downloads and uploads of media over the HTTPS transport.
#include "matrix-client/src/media/media_transfer.hpp"

#include "matrix-client/src/core/json_limits.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/matrix_request.hpp"
#include "matrix-client/src/media/media_source.hpp"

#include <nlohmann/json.hpp>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {
namespace {

// Sized once, so no reallocation leaves a stray copy of the token behind; the transport wipes
// the header values it is given.
HttpHeader bearer(const SecretBuffer& token) {
    std::string value;
    // Seven is the length of "Bearer " with its blank; a longer prefix would need a larger reserve
    // to keep the string from reallocating.
    value.reserve(7 + token.size());
    value.append("Bearer ");
    value.append(token.view());
    return {"Authorization", std::move(value)};
}

// Shared by both downloads. `url` and `limits` are taken by value and live in the coroutine frame,
// but `http` and `token` are references, so the caller must keep them alive until the result is
// in.
boost::asio::awaitable<std::expected<DownloadedMedia, Error>>
fetch(HttpClient& http, const SecretBuffer& token, std::string url, MediaTransferLimits limits) {
    HttpRequest request;
    request.url = std::move(url);
    request.timeout = limits.timeout;
    request.max_body_bytes = limits.max_body_bytes;
    // Raises zero or negative settings to one second, the smallest idle time-out that
    // MediaTransferLimits promises.
    request.idle_timeout = std::max(limits.idle_timeout, std::chrono::seconds(1));
    request.headers.push_back(bearer(token));
    auto response = co_await http.send(std::move(request));
    if (!response)
        co_return std::unexpected(std::move(response.error()));
    // A response can have a status and headers and still lose its body on the way. This comes
    // before the status check, so a cut-off body is neither returned as a file nor read as the
    // server's error message.
    if (response->body_failure)
        co_return std::unexpected(std::move(*response->body_failure));
    if (response->status < 200 || response->status > 299)
        co_return std::unexpected(
            error_from_response(response->status, response->body, response->header("retry-after")));
    DownloadedMedia media;
    media.bytes.assign(response->body.begin(), response->body.end());
    // A missing header is no failure: content_type stays empty and the caller has to cope with an
    // unnamed type.
    if (const auto type = response->header("content-type"))
        media.content_type = std::string(*type);
    co_return media;
}

// `what` picks the endpoint, "download" or "thumbnail"; the rest of the path is the same. The
// server name and media ID come from the URI and not from this code, so they go through
// PathSegment::text instead of standing as literals.
std::vector<PathSegment> media_path(const char* what, const ContentUri& uri) {
    return {"_matrix",
            "client",
            "v1",
            "media",
            what,
            PathSegment::text(uri.server_name()),
            PathSegment::text(uri.media_id())};
}

} // namespace

boost::asio::awaitable<std::expected<DownloadedMedia, Error>>
download_media(HttpClient& http, const Url& homeserver, const SecretBuffer& access_token,
               const ContentUri& uri, MediaTransferLimits limits) {
    co_return co_await fetch(http, access_token, api_url(homeserver, media_path("download", uri)),
                             limits);
}

boost::asio::awaitable<std::expected<DownloadedMedia, Error>>
download_thumbnail(HttpClient& http, const Url& homeserver, const SecretBuffer& access_token,
                   const ContentUri& uri, const ThumbnailSpec& spec, MediaTransferLimits limits) {
    // All four parameters are sent each time, so the server's own defaults for method and
    // animation do not come into play.
    const std::vector<std::pair<std::string, std::string>> query = {
        {"width", std::to_string(spec.width)},
        {"height", std::to_string(spec.height)},
        {"method", spec.method == ThumbnailMethod::crop ? "crop" : "scale"},
        {"animated", spec.animated ? "true" : "false"},
    };
    co_return co_await fetch(http, access_token,
                             api_url(homeserver, media_path("thumbnail", uri), query), limits);
}

// Asio starts an awaitable only when it is awaited, so the memory behind `bytes`, `content_type`
// and `file_name` must still be there then, not just at the call. The body is copied into the
// request before the first suspension.
boost::asio::awaitable<std::expected<ContentUri, Error>>
upload_media(HttpClient& http, const Url& homeserver, const SecretBuffer& access_token,
             std::span<const std::uint8_t> bytes, std::string_view content_type,
             std::optional<std::string_view> file_name, std::chrono::milliseconds timeout) {
    std::vector<std::pair<std::string, std::string>> query;
    if (file_name)
        query.emplace_back("filename", std::string(*file_name));
    HttpRequest request;
    request.method = "POST";
    request.url = api_url(homeserver, {"_matrix", "media", "v3", "upload"}, query);
    request.timeout = timeout;
    request.max_body_bytes = upload_answer_cap;
    // Unlike the downloads, an upload lets its caller set only the overall time-out; the idle
    // time-out and the cap on the answer are fixed.
    request.idle_timeout = media_idle_timeout;
    request.body.assign(bytes.begin(), bytes.end());
    request.headers.push_back({"Content-Type", std::string(content_type)});
    request.headers.push_back(bearer(access_token));
    auto response = co_await http.send(std::move(request));
    if (!response)
        co_return std::unexpected(std::move(response.error()));
    if (response->body_failure)
        co_return std::unexpected(std::move(*response->body_failure));
    if (response->status < 200 || response->status > 299)
        co_return std::unexpected(
            error_from_response(response->status, response->body, response->header("retry-after")));
    const auto doc = parse_json_limited(response->body);
    const auto* uri = doc ? json_member(*doc, "content_uri") : nullptr;
    // Text that is no JSON, a missing member, a member that is not a string and a URI that
    // parse_mxc_uri refuses all end as an empty `parsed`, and so in the same error. The new URI
    // thus meets the same rules as one read from a message.
    auto parsed = uri != nullptr && uri->is_string()
                      ? parse_mxc_uri(uri->get_ref<const std::string&>())
                      : std::nullopt;
    if (!parsed)
        co_return std::unexpected(
            Error::make(ErrorKind::bad_response, "upload answer has no usable content URI"));
    co_return std::move(*parsed);
}

} // namespace pomeli::mx
