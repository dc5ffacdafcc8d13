// The media repository of the fixture homeserver: authenticated downloads and thumbnails (made
// with Qt, as a server's scaler would), the one-step upload and the create-then-upload pair.
#include "testing/homeserver/client_api.hpp"

#include "testing/homeserver/homeserver_state.hpp"
#include "testing/homeserver/matrix_json.hpp"
#include "testing/homeserver/router.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <charconv>

namespace pomeli::testing {
namespace {

using nlohmann::json;

// Types a browser could run as a page are never served inline.
bool shown_inline(std::string_view content_type) {
    // Image types and "text/plain" must match exactly, while any "video/" or "audio/" subtype
    // passes. "text/html" and "image/svg+xml" therefore become attachments, and so does
    // "text/plain; charset=utf-8", because of its parameter.
    return content_type == "image/png" || content_type == "image/jpeg" ||
           content_type == "image/gif" || content_type == "image/webp" ||
           content_type == "text/plain" || content_type.starts_with("video/") ||
           content_type.starts_with("audio/");
}

// Media under another server name, an unknown ID and an ID that was created but not yet filled all
// give nullptr, so callers answer the same 404 for each. The pointer refers into the stored files
// and is valid while that entry exists.
const StoredMedia* find_media(const RequestContext& context) {
    if (context.params["serverName"] != context.state.server_name)
        return nullptr;
    const auto found = context.state.media.files.find(context.params["mediaId"]);
    if (found == context.state.media.files.end() || found->second.pending)
        return nullptr;
    return &found->second;
}

HttpResponse not_found() {
    return matrix_error(404, "M_NOT_FOUND", "Not found");
}

HttpResponse download_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto* media = find_media(context);
    if (!media)
        return not_found();
    HttpResponse response{.status = 200, .headers = {}, .body = media->bytes};
    response.with_header("Content-Type", media->content_type);
    std::string disposition = shown_inline(media->content_type) ? "inline" : "attachment";
    // A name in the URL wins over the one given at upload. It is empty when the route without
    // {fileName} matched, and with neither name the header carries only the disposition.
    const auto& asked_name = context.params["fileName"];
    const auto name = !asked_name.empty() ? std::optional(asked_name) : media->filename;
    if (name)
        disposition += "; filename=\"" + *name + "\"";
    response.with_header("Content-Disposition", disposition);
    return response;
}

// Parses a whole number from 1 to 4096. A missing parameter, "0", "5000" and "96px" all give
// nothing, the last because parsing must reach the end of the text. thumbnail_route thus answers a
// bad size like a missing one.
std::optional<int> dimension(const HttpRequest& request, const std::string& name) {
    const auto found = request.query.find(name);
    if (found == request.query.end())
        return std::nullopt;
    int value = 0;
    const auto& text = found->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > 4096)
        return std::nullopt;
    return value;
}

// "scale" fits the picture inside the box keeping its shape; "crop" fills the box exactly and
// cuts what sticks out, centred. Neither enlarges a picture.
QImage thumbnail_of(const QImage& source, int width, int height, bool crop) {
    if (!crop) {
        if (source.width() <= width && source.height() <= height)
            return source;
        // An 800x400 picture in a 320x240 box becomes 320x160: the width is the tighter limit and
        // the height follows from it.
        return source.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    // The larger ratio is the scale at which both sides cover the box. For 800x600 into 96x96 it
    // is max(0.12, 0.16) = 0.16, giving 128x96, from which 16 pixels are cut on the left and
    // right. At 1.0 or more, covering would not shrink the picture, so it stays as it is.
    const double cover = std::max(double(width) / source.width(), double(height) / source.height());
    const QImage filled = cover >= 1.0
                              ? source
                              : source.scaled(width, height, Qt::KeepAspectRatioByExpanding,
                                              Qt::SmoothTransformation);
    // An unscaled source can be smaller than the box on one side: 100x50 into 96x96 is cut to
    // 96x50. Without the minimum, copy() would reach past the image and pad the result.
    const int w = std::min(width, filled.width());
    const int h = std::min(height, filled.height());
    return filled.copy((filled.width() - w) / 2, (filled.height() - h) / 2, w, h);
}

HttpResponse thumbnail_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto width = dimension(context.request, "width");
    const auto height = dimension(context.request, "height");
    if (!width || !height)
        return matrix_error(400, "M_MISSING_PARAM", "width and height are required");
    const auto method = context.request.query.find("method");
    // A request without `method` is cropped. The dereference in the next test depends on this,
    // since `crop` can only be false when the parameter was found.
    const bool crop = method == context.request.query.end() || method->second == "crop";
    if (!crop && method->second != "scale")
        return matrix_error(400, "M_INVALID_PARAM", "method is crop or scale");
    const auto* media = find_media(context);
    if (!media)
        return not_found();
    QImage source;
    if (!source.loadFromData(reinterpret_cast<const uchar*>(media->bytes.data()),
                             static_cast<int>(media->bytes.size())))
        return matrix_error(400, "M_UNKNOWN", "Cannot make a thumbnail of this media");
    const QImage thumbnail = thumbnail_of(source, *width, *height, crop);
    // JPEG sources stay JPEG, while the rest are written as PNG, which keeps transparency. The
    // Content-Type set below must follow the same flag.
    const bool jpeg = media->content_type == "image/jpeg";
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    if (!thumbnail.save(&buffer, jpeg ? "JPEG" : "PNG"))
        return matrix_error(500, "M_UNKNOWN", "Thumbnail could not be encoded");
    HttpResponse response{.status = 200, .headers = {}, .body = encoded.toStdString()};
    response.with_header("Content-Type", jpeg ? "image/jpeg" : "image/png");
    return response;
}

std::string uploaded_type(const HttpRequest& request) {
    const auto type = request.header("Content-Type");
    return type && !type->empty() ? std::string(*type) : "application/octet-stream";
}

std::optional<std::string> uploaded_name(const HttpRequest& request) {
    const auto found = request.query.find("filename");
    if (found == request.query.end())
        return std::nullopt;
    return found->second;
}

// Returns the 413 answer to send, or nothing when the body may be stored. A body of exactly
// `upload_size` bytes is accepted.
std::optional<HttpResponse> refuse_size(const RequestContext& context) {
    if (context.request.body.size() > context.state.data.upload_size)
        return matrix_error(413, "M_TOO_LARGE", "Upload is larger than the server allows");
    return std::nullopt;
}

// Stores the body in one step. The entry is never pending, so it can be downloaded at once, and it
// has no owner, so upload_into_route does not let its uploader replace it.
HttpResponse upload_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    if (auto refused = refuse_size(context))
        return *refused;
    const auto uri = store_media(context.state, uploaded_type(context.request),
                                 context.request.body, uploaded_name(context.request));
    return json_response(200, {{"content_uri", uri}});
}

HttpResponse create_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    const auto uri = store_media(context.state, {}, {});
    auto& media = context.state.media.files[uri.substr(uri.rfind('/') + 1)];
    media.pending = true;
    media.owner = session->user_id;
    return json_response(200, {{"content_uri", uri}, {"unused_expires_at", 4102444800000}});
}

HttpResponse upload_into_route(RequestContext& context) {
    const auto session = context.state.authenticate(context.request);
    if (!session)
        return session.error();
    if (context.params["serverName"] != context.state.server_name)
        return not_found();
    const auto found = context.state.media.files.find(context.params["mediaId"]);
    if (found == context.state.media.files.end())
        return not_found();
    // Ownership is tested before the pending state, so other users get 403 whether or not the
    // media has been filled.
    if (found->second.owner != session->user_id)
        return matrix_error(403, "M_FORBIDDEN", "Not the creator of this media ID");
    if (!found->second.pending)
        return matrix_error(409, "M_CANNOT_OVERWRITE_MEDIA", "Media already uploaded");
    // Refused before the entry is touched: it stays pending, and its creator can try again with a
    // smaller body.
    if (auto refused = refuse_size(context))
        return *refused;
    found->second.content_type = uploaded_type(context.request);
    found->second.bytes = context.request.body;
    found->second.filename = uploaded_name(context.request);
    found->second.pending = false;
    return json_response(200, json::object());
}

} // namespace

// Stores a finished, ownerless entry under a fresh ID and returns its mxc URI; create_route turns
// that entry into a pending one afterwards. The counter is raised before use, so with `next_id` at
// 4 the new ID is "media5". The size limit is not applied here but in the upload routes.
std::string store_media(HomeserverState& state, std::string content_type, std::string bytes,
                        std::optional<std::string> filename) {
    const auto id = "media" + std::to_string(++state.media.next_id);
    state.media.files[id] =
        StoredMedia{std::move(content_type), std::move(bytes), std::move(filename), false, {}};
    return "mxc://" + state.server_name + "/" + id;
}

// Both download patterns share one handler, which tells them apart by whether `fileName` is empty.
// The names in braces must match what the handlers read from `context.params`.
void add_media_routes(Router& router) {
    const std::string v1 = "/_matrix/client/v1/media";
    router.add("GET", v1 + "/download/{serverName}/{mediaId}", download_route);
    router.add("GET", v1 + "/download/{serverName}/{mediaId}/{fileName}", download_route);
    router.add("GET", v1 + "/thumbnail/{serverName}/{mediaId}", thumbnail_route);
    router.add("POST", "/_matrix/media/v3/upload", upload_route);
    router.add("POST", "/_matrix/media/v1/create", create_route);
    router.add("PUT", "/_matrix/media/v3/upload/{serverName}/{mediaId}", upload_into_route);
}

} // namespace pomeli::testing
