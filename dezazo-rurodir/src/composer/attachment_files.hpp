// What can become the composer's one attachment, before it is one: the size limit, the read of a
// chosen or dropped file (on a background thread), and the pasted images the clipboard offers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QMimeData;

namespace pomeli {

// No attachment is larger than this, whatever the server would take.
inline constexpr std::uint64_t default_attachment_limit = 52'428'800;

// The server's largest upload when it is known and smaller, else the default.
std::uint64_t attachment_limit(std::optional<std::uint64_t> upload_limit);
// At least one byte and at most `limit`.
bool attachment_size_acceptable(std::uint64_t size, std::uint64_t limit);

// A file to read, with the limit in force when the user chose it.
struct AttachmentRead {
    std::filesystem::path path;
    std::uint64_t limit = default_attachment_limit;
};

// What the read found: no name when the path names no file of its own or its metadata could not
// be read; no bytes when the file is empty, too large or unreadable.
struct AttachmentReadResult {
    std::optional<std::string> name;
    std::optional<std::vector<std::uint8_t>> bytes;

    friend bool operator==(const AttachmentReadResult&, const AttachmentReadResult&) = default;
};

// Blocking: run it off the UI thread. A file larger than the limit is never opened, and one that
// grows past it while it is read is refused, so no more than the limit and one byte are held.
AttachmentReadResult read_attachment_file(const AttachmentRead& request);

// The read after the metadata said `measured_size`: whatever the file holds now, when that is
// 1 byte to `limit`; nothing for anything that is not a regular file or fails to read.
std::optional<std::vector<std::uint8_t>> read_attachment_bytes(const std::filesystem::path& path,
                                                               std::uint64_t measured_size,
                                                               std::uint64_t limit);

// The formats a pasted image may come in.
enum class PastedImageFormat : std::uint8_t { png, jpeg, webp, gif, svg, bmp, tiff };

struct PastedImage {
    PastedImageFormat format = PastedImageFormat::png;
    std::vector<std::uint8_t> bytes;

    friend bool operator==(const PastedImage&, const PastedImage&) = default;
};

std::string_view pasted_image_mime(PastedImageFormat format);
std::optional<PastedImageFormat> pasted_image_format(std::string_view mime_type);
// "immagine." and the media type's subtype without its suffix: immagine.png, immagine.svg.
std::string pasted_image_name(PastedImageFormat format);

// A copy of the first entry of the clipboard item that holds an image in one of the formats
// above, in the item's order; nothing when it holds none. An image the item only carries as a
// picture of this process, in no file format, is taken as PNG.
std::optional<PastedImage> first_clipboard_image(const QMimeData& item);

} // namespace pomeli
