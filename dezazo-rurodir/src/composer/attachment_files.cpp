// The attachment size limit, the bounded read of an attached file and the pasted images of a
// clipboard item.
#include "dezazo-rurodir/src/composer/attachment_files.hpp"

#include "matrix-client/src/core/utf8.hpp"
#include "zidaru-zozado/src/media/image_decoding.hpp"
#include "zidaru-zozado/src/profile/private_files.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QMimeData>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace pomeli {
namespace {

constexpr std::array<std::string_view, 7> pasted_mime_types = {
    "image/png",     "image/jpeg", "image/webp", "image/gif",
    "image/svg+xml", "image/bmp",  "image/tiff",
};

constexpr std::string_view pasted_name_prefix = "immagine.";
// What Qt calls a picture held in memory rather than in a file format.
constexpr std::string_view in_process_image = "application/x-qt-image";

// The file name as text: every broken UTF-8 sequence shows as U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        if (mx::next_code_point(bytes, i)) {
            text.append(bytes.substr(start, i - start));
            continue;
        }
        (void)mx::next_code_point_or_replacement(bytes, i);
        text.append("\xEF\xBF\xBD");
    }
    return text;
}

// The last component when it names an entry of its own: not the root, "." or "..".
std::optional<std::string> final_name(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return lossy_utf8(name.native());
}

std::vector<std::uint8_t> bytes_of(const QByteArray& data) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(data.constData());
    return {begin, begin + data.size()};
}

// A picture of this process only, written out as PNG; the encoding runs on the UI thread, so a
// picture larger than any the program decodes is not taken.
std::optional<PastedImage> encoded_in_process_image(const QMimeData& item) {
    const QImage image = qvariant_cast<QImage>(item.imageData());
    if (image.isNull() ||
        static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) >
            engine::max_image_pixels)
        return std::nullopt;
    QByteArray data;
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        return std::nullopt;
    return PastedImage{PastedImageFormat::png, bytes_of(data)};
}

} // namespace

std::uint64_t attachment_limit(std::optional<std::uint64_t> upload_limit) {
    if (upload_limit && *upload_limit < default_attachment_limit)
        return *upload_limit;
    return default_attachment_limit;
}

bool attachment_size_acceptable(std::uint64_t size, std::uint64_t limit) {
    return size >= 1 && size <= limit;
}

std::optional<std::vector<std::uint8_t>> read_attachment_bytes(const std::filesystem::path& path,
                                                               std::uint64_t measured_size,
                                                               std::uint64_t limit) {
    // Non-blocking, so a FIFO put in the file's place after it was measured cannot hang the read.
    engine::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // One byte past the measured size shows whether the file grew; it may grow up to the limit,
    // and one byte past the limit is all it takes to refuse it.
    const std::uint64_t bound = limit + 1;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(measured_size, limit) + 1));
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled >= bound)
                return std::nullopt;
            bytes.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(static_cast<std::uint64_t>(filled) * 2, bound)));
        }
        const auto got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    // A file that shrank to nothing since it was measured has nothing to attach.
    if (!attachment_size_acceptable(filled, limit))
        return std::nullopt;
    bytes.resize(filled);
    return bytes;
}

AttachmentReadResult read_attachment_file(const AttachmentRead& request) {
    AttachmentReadResult result;
    auto name = final_name(request.path);
    if (!name)
        return result;
    struct stat info {};
    if (::stat(request.path.c_str(), &info) != 0)
        return result;
    result.name = std::move(name);
    // A refused size costs one metadata query: the file is not opened.
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    if (!attachment_size_acceptable(size, request.limit))
        return result;
    result.bytes = read_attachment_bytes(request.path, size, request.limit);
    return result;
}

std::string_view pasted_image_mime(PastedImageFormat format) {
    return pasted_mime_types[static_cast<std::size_t>(format)];
}

std::optional<PastedImageFormat> pasted_image_format(std::string_view mime_type) {
    for (std::size_t i = 0; i < pasted_mime_types.size(); ++i)
        if (pasted_mime_types[i] == mime_type)
            return static_cast<PastedImageFormat>(i);
    return std::nullopt;
}

std::string pasted_image_name(PastedImageFormat format) {
    const std::string_view mime = pasted_image_mime(format);
    std::string_view extension = "png";
    if (const auto slash = mime.find('/'); slash != std::string_view::npos) {
        extension = mime.substr(slash + 1);
        extension = extension.substr(0, extension.find('+'));
    }
    return std::string(pasted_name_prefix) + std::string(extension);
}

std::optional<PastedImage> first_clipboard_image(const QMimeData& item) {
    const QStringList formats = item.formats();
    for (const QString& entry : formats)
        if (const auto format = pasted_image_format(entry.toStdString()))
            return PastedImage{*format, bytes_of(item.data(entry))};
    if (formats.contains(QString::fromUtf8(in_process_image.data(),
                                           static_cast<qsizetype>(in_process_image.size()))))
        return encoded_in_process_image(item);
    return std::nullopt;
}

} // namespace pomeli
