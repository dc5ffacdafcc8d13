// Request checks, send error kinds, attachment types and image sizes.
#include "zidaru-zozado/src/outbox/send_checks.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "zidaru-zozado/src/media/image_decoding.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <array>
#include <utility>

namespace pomeli::engine {
namespace {

// The decoder may ask for at most this much to read a header; a hostile one asks for more.
constexpr int probe_allocation_limit_mib = 512;

bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (!mx::is_white_space(mx::next_code_point_or_replacement(text, i)))
            return false;
    return true;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 24> known_types = {{
    {"aac", "audio/aac"},         {"avif", "image/avif"}, {"bmp", "image/bmp"},
    {"gif", "image/gif"},         {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},
    {"json", "application/json"}, {"m4a", "audio/mp4"},   {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},   {"mp3", "audio/mpeg"},  {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},         {"ogg", "audio/ogg"},   {"opus", "audio/opus"},
    {"pdf", "application/pdf"},   {"png", "image/png"},   {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},        {"tiff", "image/tiff"}, {"txt", "text/plain"},
    {"wav", "audio/wav"},         {"webm", "video/webm"}, {"webp", "image/webp"},
}};

} // namespace

SendFailureKind classify_send_error(const mx::Error& error) {
    if (mx::is_e2ee_error(error.kind))
        return SendFailureKind::encryption_failed;
    if (error.kind == mx::ErrorKind::http && error.errcode == "M_TOO_LARGE")
        return SendFailureKind::too_large;
    return SendFailureKind::other;
}

std::expected<mx::Room, SendFailureKind>
resolve_send_room(mx::Client& client, domain::AccountId account_id, const OutboxRequest& request) {
    if (request.room.account_id != account_id)
        return std::unexpected(SendFailureKind::not_this_account);
    if ((!request.attachment && is_blank(request.text)) || request.transaction_id.empty())
        return std::unexpected(SendFailureKind::nothing_to_send);
    if (!mx::RoomId::parse(request.room.room_id))
        return std::unexpected(SendFailureKind::not_this_account);
    const auto rooms = client.rooms();
    auto room = rooms ? rooms->room(request.room.room_id) : std::nullopt;
    if (!room || room->info().membership != mx::Membership::joined)
        return std::unexpected(SendFailureKind::room_unavailable);
    return std::move(*room);
}

std::string attachment_mime_type(std::string_view file_name) {
    const auto slash = file_name.find_last_of('/');
    const auto name = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return "application/octet-stream";
    std::string extension;
    for (const char c : name.substr(dot + 1))
        extension.push_back(mx::ascii_lower(c));
    for (const auto& [known, type] : known_types)
        if (known == extension)
            return std::string(type);
    return "application/octet-stream";
}

std::optional<ImageDimensions> probe_image_size(std::span<const std::uint8_t> bytes) {
    const auto kind = sniff_image_kind(bytes);
    if (!kind)
        return std::nullopt;
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::nullopt;
    QImageReader reader(&buffer);
    reader.setAllocationLimit(probe_allocation_limit_mib);
    const QSize size = reader.size();
    if (!size.isValid() || size.width() <= 0 || size.height() <= 0)
        return std::nullopt;
    return ImageDimensions{static_cast<std::uint32_t>(size.width()),
                           static_cast<std::uint32_t>(size.height())};
}

} // namespace pomeli::engine
