// Image decoding with QImageReader under fixed limits.
#include "zidaru-zozado/src/media/image_decoding.hpp"

#include "matrix-client/src/core/blocking.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QMimeDatabase>

#include <array>
#include <cmath>
#include <cstring>
#include <exception>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {
namespace {

constexpr std::array<std::string_view, 4> mime_texts = {"image/png", "image/jpeg", "image/gif",
                                                        "image/webp"};
constexpr std::array<const char*, 4> reader_formats = {"png", "jpeg", "gif", "webp"};

bool cancelled(const RequestTicket* ticket) {
    return ticket != nullptr && ticket->cancelled();
}

// libjpeg pads a file that ends early with grey and calls it a success; a JPEG must end with
// its end-of-image marker (trailing zero padding aside) or it is broken.
bool jpeg_complete(std::span<const std::uint8_t> bytes) {
    std::size_t end = bytes.size();
    while (end > 0 && bytes[end - 1] == 0)
        --end;
    return end >= 4 && bytes[end - 2] == 0xFF && bytes[end - 1] == 0xD9;
}

// The GIF decoder draws every frame onto a canvas of the logical screen's size, while the
// reader reports only the first frame's: the screen is what gets allocated.
QSize gif_screen(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 10)
        return {};
    return {bytes[6] | (bytes[7] << 8), bytes[8] | (bytes[9] << 8)};
}

} // namespace

std::optional<ImageKind> image_kind_from_mime(std::string_view media_type) {
    for (std::size_t i = 0; i < mime_texts.size(); ++i)
        if (media_type == mime_texts[i])
            return static_cast<ImageKind>(i);
    return std::nullopt;
}

std::string_view mime_of(ImageKind kind) {
    return mime_texts[static_cast<std::size_t>(kind)];
}

std::optional<ImageKind> sniff_image_kind(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return std::nullopt;
    static const QMimeDatabase database;
    // Only the leading bytes decide; the rest of a large file is not looked at.
    const auto head = bytes.first(std::min<std::size_t>(bytes.size(), 4096));
    const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(head.data()),
                                                    static_cast<qsizetype>(head.size()));
    return image_kind_from_mime(database.mimeTypeForData(data).name().toStdString());
}

ImageBounds fitted_size(std::uint32_t width, std::uint32_t height, ImageBounds bounds) {
    if (width <= bounds.width && height <= bounds.height)
        return {width, height};
    const double ratio = std::min(static_cast<double>(bounds.width) / width,
                                  static_cast<double>(bounds.height) / height);
    const auto side = [&](std::uint32_t length) {
        return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(length * ratio)));
    };
    return {side(width), side(height)};
}

std::expected<DecodedPicture, MediaFailure> decode_image_now(std::span<const std::uint8_t> bytes,
                                                             std::string_view media_type,
                                                             ImageBounds bounds,
                                                             const RequestTicket* ticket) {
    if (cancelled(ticket))
        return std::unexpected(MediaFailure::cancelled);
    const auto kind = image_kind_from_mime(media_type);
    if (!kind)
        return std::unexpected(MediaFailure::unusable);
    if (bytes.size() > max_encoded_image_bytes)
        return std::unexpected(MediaFailure::too_large);
    if (*kind == ImageKind::jpeg && !jpeg_complete(bytes))
        return std::unexpected(MediaFailure::undecodable);

    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly))
        return std::unexpected(MediaFailure::other);
    QImageReader reader(&buffer, reader_formats[static_cast<std::size_t>(*kind)]);
    reader.setDecideFormatFromContent(false);
    reader.setAllocationLimit(image_allocation_limit_mib);
    QSize announced = reader.size();
    if (*kind == ImageKind::gif)
        announced = announced.expandedTo(gif_screen(bytes));
    if (!announced.isValid() || announced.isEmpty())
        return std::unexpected(MediaFailure::undecodable);
    const auto pixels = static_cast<std::uint64_t>(announced.width()) *
                        static_cast<std::uint64_t>(announced.height());
    if (pixels > max_image_pixels)
        return std::unexpected(MediaFailure::too_large);
    const auto target = fitted_size(static_cast<std::uint32_t>(announced.width()),
                                    static_cast<std::uint32_t>(announced.height()), bounds);
    // A JPEG decoder can skip most of the work for a small target; the others decode in full
    // and are scaled down by area averaging.
    if (target.width != static_cast<std::uint32_t>(announced.width()) ||
        target.height != static_cast<std::uint32_t>(announced.height()))
        reader.setScaledSize(
            QSize(static_cast<int>(target.width), static_cast<int>(target.height)));

    QImage image;
    if (!reader.read(&image) || image.isNull())
        return std::unexpected(MediaFailure::undecodable);
    // The header may have told another size than the frame had.
    if (static_cast<std::uint32_t>(image.width()) > bounds.width ||
        static_cast<std::uint32_t>(image.height()) > bounds.height) {
        const auto fit = fitted_size(static_cast<std::uint32_t>(image.width()),
                                     static_cast<std::uint32_t>(image.height()), bounds);
        image = image.scaled(static_cast<int>(fit.width), static_cast<int>(fit.height),
                             Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (image.format() != QImage::Format_RGBA8888)
        image = image.convertToFormat(QImage::Format_RGBA8888);
    if (image.isNull())
        return std::unexpected(MediaFailure::undecodable);
    if (cancelled(ticket))
        return std::unexpected(MediaFailure::cancelled);

    DecodedPicture out;
    out.width = static_cast<std::uint32_t>(image.width());
    out.height = static_cast<std::uint32_t>(image.height());
    const auto row_bytes = static_cast<std::size_t>(out.width) * 4;
    out.rgba.resize(row_bytes * out.height);
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(out.rgba.data() + row_bytes * static_cast<std::size_t>(y),
                    image.constScanLine(y), row_bytes);
    return out;
}

boost::asio::awaitable<std::expected<DecodedPicture, MediaFailure>>
decode_image(boost::asio::any_io_executor pool, std::vector<std::uint8_t> bytes,
             std::string media_type, ImageBounds bounds, RequestTicket ticket) {
    if (ticket.cancelled())
        co_return std::unexpected(MediaFailure::cancelled);
    if (!image_kind_from_mime(media_type))
        co_return std::unexpected(MediaFailure::unusable);
    if (bytes.size() > max_encoded_image_bytes)
        co_return std::unexpected(MediaFailure::too_large);
    using Outcome = std::expected<DecodedPicture, MediaFailure>;
    auto job = [bytes = std::move(bytes), media_type = std::move(media_type), bounds,
                ticket]() -> Outcome {
        try {
            return decode_image_now(bytes, media_type, bounds, &ticket);
        } catch (const std::exception&) {
            return std::unexpected(MediaFailure::other);
        }
    };
    // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice.
    auto decoding = mx::run_blocking_on(std::move(pool), std::move(job));
    std::optional<Outcome> outcome;
    try {
        outcome.emplace(co_await std::move(decoding));
    } catch (const std::exception&) {
        outcome.emplace(std::unexpected(MediaFailure::other));
    }
    co_return std::move(*outcome);
}

} // namespace pomeli::engine
