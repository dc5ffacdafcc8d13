// Request checks, send error kinds, attachment types, image sizes and sound and video headers.
#include "zidaru-zozado/src/outbox/send_checks.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/characters.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/utf8.hpp"
#include "zidaru-zozado/src/media/image_decoding.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <algorithm>
#include <array>
#include <utility>

namespace pomeli::engine {
namespace {

// The decoder may ask for at most this much to read a header; a hostile one asks for more.
constexpr int probe_allocation_limit_mib = 512;

// True for empty text as well. The loop has no step of its own: each decoding call moves `i` past
// one code point, so white space outside ASCII is recognised too.
bool is_blank(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (!mx::is_white_space(mx::next_code_point_or_replacement(text, i)))
            return false;
    return true;
}

// Keys stay in lower case because `attachment_mime_type` lowers the extension before comparing.
// The array size must equal the number of entries: a larger one would add empty pairs, and an
// empty key matches a name that ends in a dot.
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

using ByteSpan = std::span<const std::uint8_t>;

// Big-endian, as MP4 boxes store numbers: 00 00 01 02 gives 258. There is no bounds check, so
// callers make sure that `at + width` lies within the bytes; `width` is at most 8.
std::uint64_t read_be(ByteSpan bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | bytes[at + i];
    return value;
}

// Little-endian, as WAV and Ogg store numbers: 44 AC 00 00 gives 44100. The caller checks the
// bounds here too.
std::uint64_t read_le(ByteSpan bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = (value << 8) | bytes[at + i];
    return value;
}

bool has_tag(ByteSpan bytes, std::size_t at, std::string_view tag) {
    // Tests `at` before subtracting, since the unsigned difference would wrap for an offset past
    // the end. Callers may therefore pass an offset they have not checked, as the Ogg reader does
    // with its payload.
    if (bytes.size() < at || bytes.size() - at < tag.size())
        return false;
    for (std::size_t i = 0; i < tag.size(); ++i)
        if (bytes[at + i] != static_cast<std::uint8_t>(tag[i]))
            return false;
    return true;
}

// Written as whole seconds and the rest, so that a 64-bit duration cannot overflow.
std::optional<std::uint64_t> to_ms(std::uint64_t units, std::uint64_t units_per_second) {
    // A rate of zero, which a damaged header can state, gives nothing instead of a division by
    // zero.
    if (units_per_second == 0 || units / units_per_second > ~std::uint64_t{0} / 1000 - 1)
        return std::nullopt;
    // 120000 units at 48000 a second are 2 whole seconds and 24000 units over: 2000 + 500 = 2500
    // ms.
    return units / units_per_second * 1000 + units % units_per_second * 1000 / units_per_second;
}

// Walks the chunks after the 12-byte RIFF header. The length is the size of the data chunk divided
// by the byte rate from the format chunk, so no sample is read.
std::optional<std::uint64_t> wav_duration_ms(ByteSpan bytes) {
    if (!has_tag(bytes, 0, "RIFF") || !has_tag(bytes, 8, "WAVE"))
        return std::nullopt;
    std::optional<std::uint32_t> byte_rate;
    for (std::size_t at = 12; bytes.size() - at >= 8;) {
        const std::uint64_t size = read_le(bytes, at + 4, 4);
        const std::size_t body = at + 8;
        // The byte rate sits 8 bytes into the format chunk; both the stated size and the bytes
        // present must cover the 16-byte basic layout before it is read.
        if (has_tag(bytes, at, "fmt ") && size >= 16 && bytes.size() - body >= 16) {
            byte_rate = static_cast<std::uint32_t>(read_le(bytes, body + 8, 4));
        } else if (has_tag(bytes, at, "data")) {
            // Without a format chunk ahead of the data there is no rate to divide by.
            if (!byte_rate)
                return std::nullopt;
            // A recorder that never went back to write the size leaves it open or too large:
            // the data then runs to the end of the file.
            const std::uint64_t data = std::min<std::uint64_t>(size, bytes.size() - body);
            return to_ms(data, *byte_rate);
        }
        // Chunks are padded to an even length, and the pad byte is not part of `size`: a 5-byte
        // chunk with its body at 20 is followed by one at 26. The sum is 64 bits wide, so a huge
        // 32-bit size cannot wrap it.
        const std::uint64_t next = body + size + (size & 1);
        if (next > bytes.size())
            return std::nullopt;
        at = static_cast<std::size_t>(next);
    }
    return std::nullopt;
}

// The first page names the codec and its rate; the granule position of the last page counts
// the samples of the whole stream, so only the two ends of the file are read.
std::optional<std::uint64_t> ogg_duration_ms(ByteSpan bytes) {
    constexpr std::size_t page_header = 27;
    if (!has_tag(bytes, 0, "OggS") || bytes.size() < page_header)
        return std::nullopt;
    // Byte 26 counts the entries of the segment table, one byte each, which lies between the fixed
    // header and the payload. With one entry the payload starts at 28.
    const std::size_t payload = page_header + bytes[26];
    std::uint64_t rate = 0;
    std::uint64_t skipped = 0;
    if (has_tag(bytes, payload, "OpusHead") && bytes.size() - payload >= 12) {
        rate = 48000; // Opus counts granules at 48 kHz whatever the input's rate
        // Opus states how many samples a player drops at the start; the granule position includes
        // them, so they come off the length below.
        skipped = read_le(bytes, payload + 10, 2);
    } else if (has_tag(bytes, payload, "\x01vorbis") && bytes.size() - payload >= 16) {
        rate = read_le(bytes, payload + 12, 4);
    } else {
        return std::nullopt;
    }
    // Searches backwards from the last offset where a whole page header still fits, which keeps
    // the 8-byte granule read in bounds. For a 27-byte file only offset 0 is tried.
    for (std::size_t at = bytes.size() - page_header + 1; at-- > 0;) {
        if (!has_tag(bytes, at, "OggS"))
            continue;
        const std::uint64_t granule = read_le(bytes, at + 6, 8);
        // All ones: no packet ends on this page; an earlier one tells.
        if (granule == ~std::uint64_t{0})
            continue;
        // A granule position below the skipped count gives a length of 0 rather than wrapping
        // around.
        return to_ms(granule > skipped ? granule - skipped : 0, rate);
    }
    return std::nullopt;
}

// Offsets count from the start of the file, not of the parent box, so they can be passed straight
// back to `find_box` to search inside. `end` is one past the last byte.
struct Box {
    std::size_t body = 0;
    std::size_t end = 0;
};

// The first box of `type` among those that fill [from, to); a box running past `to` ends the
// search, as a file cut short would.
std::optional<Box> find_box(ByteSpan bytes, std::size_t from, std::size_t to,
                            std::string_view type) {
    for (std::size_t at = from; to - at >= 8;) {
        std::uint64_t size = read_be(bytes, at, 4);
        std::size_t header = 8;
        // A size of 1 means the real size follows the type as 64 bits, making the header 16 bytes
        // long; a size of 0 means the box runs to the end of the range.
        if (size == 1) {
            if (to - at < 16)
                return std::nullopt;
            size = read_be(bytes, at + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = to - at;
        }
        // Refusing a size below the header's keeps the walk moving forward, and refusing one past
        // `to` keeps `to - at` from wrapping and makes the narrowing casts below lossless.
        if (size < header || size > to - at)
            return std::nullopt;
        if (has_tag(bytes, at + 4, type))
            return Box{at + header, at + static_cast<std::size_t>(size)};
        at += static_cast<std::size_t>(size);
    }
    return std::nullopt;
}

// Fills the two fields independently: a file without a usable duration can still yield a size, and
// the reverse.
void read_mp4(ByteSpan bytes, MediaHeader& out) {
    if (!has_tag(bytes, 4, "ftyp"))
        return;
    const auto moov = find_box(bytes, 0, bytes.size(), "moov");
    if (!moov)
        return;
    if (const auto mvhd = find_box(bytes, moov->body, moov->end, "mvhd")) {
        // Version 1 of this box has 64-bit times, which moves the timescale from offset 12 to 20
        // and widens the duration to 8 bytes. The box must then hold 32 bytes instead of 20.
        const bool wide = mvhd->end - mvhd->body >= 1 && bytes[mvhd->body] == 1;
        const std::size_t timescale_at = mvhd->body + (wide ? 20 : 12);
        const std::size_t width = wide ? 8 : 4;
        if (mvhd->end - mvhd->body >= (wide ? 32u : 20u)) {
            const std::uint64_t duration = read_be(bytes, timescale_at + 4, width);
            // All ones in the duration's own width marks it as unknown.
            const std::uint64_t unknown = wide ? ~std::uint64_t{0} : 0xFFFFFFFFu;
            if (duration != unknown)
                out.duration_ms = to_ms(duration, read_be(bytes, timescale_at, 4));
        }
    }
    for (std::size_t at = moov->body; at < moov->end;) {
        const auto trak = find_box(bytes, at, moov->end, "trak");
        if (!trak)
            break;
        // Moves on before the checks below, so that each `continue` goes to the next track instead
        // of finding this one again.
        at = trak->end;
        const auto tkhd = find_box(bytes, trak->body, trak->end, "tkhd");
        if (!tkhd || tkhd->end - tkhd->body < 1)
            continue;
        // Width and height are the last 8 bytes of the track header, 12 bytes further on in
        // version 1 because of its wider times.
        const std::size_t width_at = tkhd->body + (bytes[tkhd->body] == 1 ? 88 : 76);
        if (tkhd->end < width_at || tkhd->end - width_at < 8)
            continue;
        // 16.16 fixed point; the fraction is dropped.
        const auto width = static_cast<std::uint32_t>(read_be(bytes, width_at, 4) >> 16);
        const auto height = static_cast<std::uint32_t>(read_be(bytes, width_at + 4, 4) >> 16);
        // Sound tracks state 0 by 0 and are passed over. A stored width of 0x07800000 becomes 1920
        // after the shift.
        if (width > 0 && height > 0) {
            out.size = ImageDimensions{width, height};
            return;
        }
    }
}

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
    // Blank text is fine when there is an attachment. The transaction ID is required in both
    // cases.
    if ((!request.attachment && is_blank(request.text)) || request.transaction_id.empty())
        return std::unexpected(SendFailureKind::nothing_to_send);
    if (!mx::RoomId::parse(request.room.room_id))
        return std::unexpected(SendFailureKind::not_this_account);
    const auto rooms = client.rooms();
    auto room = rooms ? rooms->room(request.room.room_id) : std::nullopt;
    // Knowing the room is not enough: any membership other than joined is refused too.
    if (!room || room->info().membership != mx::Membership::joined)
        return std::unexpected(SendFailureKind::room_unavailable);
    return std::move(*room);
}

std::string attachment_mime_type(std::string_view file_name) {
    // Cutting at the last slash first keeps a dot in a directory name from counting:
    // "photos.v2/README" has no extension.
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
    // Wraps the caller's bytes without copying them, so `bytes` must stay alive while the reader
    // is in use; the buffer is opened for reading only.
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

// Tries the formats in turn until one gives a duration. Each reader checks its own signature
// first, so bytes of another format fall through, and only the MP4 reader can set `size`.
MediaHeader probe_media_header(std::span<const std::uint8_t> bytes) {
    MediaHeader out;
    out.duration_ms = wav_duration_ms(bytes);
    if (!out.duration_ms)
        out.duration_ms = ogg_duration_ms(bytes);
    if (!out.duration_ms)
        read_mp4(bytes, out);
    return out;
}

} // namespace pomeli::engine
