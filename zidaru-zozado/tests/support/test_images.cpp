// Test images: Qt's encoders for honest files, byte by byte for the rest.
#include "zidaru-zozado/tests/support/test_images.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <string_view>

namespace pomeli::engine::test {
namespace {

// Builds image, sound and video files in memory: Qt encodes the real pictures, and the others are
// put together byte by byte. Small writers append integers in the order a format needs, high byte
// first for PNG and MP4, low byte first for WAV and Ogg. put_chunk, box and ogg_page wrap a
// payload with its length, and the public functions join these parts into a file. Sizes, rates and
// durations go into the headers as the caller gives them, so they need not match the data behind
// them.
void put_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t crc32_of(const Bytes& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t byte : data) {
        crc ^= byte;
        // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
        // applied only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    // The CRC covers the type and the data but not the length, so these two are joined first. The
    // length counts the data alone: the 13 bytes of IHDR make a chunk of 25.
    Bytes typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put_u32(out, crc32_of(typed));
}

} // namespace

Bytes encoded_image(int width, int height, const char* format) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(40, 120, 200));
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return {data.begin(), data.end()};
}

Bytes png_header_claiming(std::uint32_t width, std::uint32_t height) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put_u32(header, width);
    put_u32(header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA, no interlace
    put_chunk(out, "IHDR", header);
    // One filter byte and one pixel, compressed: far too little for the claimed rows.
    // qCompress writes a zlib stream behind a four-byte length of its own.
    const QByteArray compressed = qCompress(QByteArray("\0\1\2\3\4", 5)).mid(4);
    put_chunk(out, "IDAT", Bytes(compressed.begin(), compressed.end()));
    put_chunk(out, "IEND", {});
    return out;
}

Bytes gif_with_screen(std::uint16_t width, std::uint16_t height) {
    Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
    // GIF stores the screen size low byte first: a width of 300 becomes 0x2C, 0x01.
    out.insert(out.end(),
               {static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(width >> 8),
                static_cast<std::uint8_t>(height), static_cast<std::uint8_t>(height >> 8)});
    out.insert(out.end(), {0x80, 0, 0});                      // a global table of two colours
    out.insert(out.end(), {0, 0, 0, 255, 255, 255});          // black, white
    out.insert(out.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0}); // a 1 x 1 frame at the origin
    out.insert(out.end(), {2, 2, 0x44, 0x01, 0});             // its LZW data
    out.push_back(0x3B);
    return out;
}

namespace {

void put_le32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_u64(Bytes& out, std::uint64_t value) {
    put_u32(out, static_cast<std::uint32_t>(value >> 32));
    put_u32(out, static_cast<std::uint32_t>(value));
}

// The size field counts itself and the type as well, hence the 8: a body of 16 bytes gives a box
// that says 24.
Bytes box(const char* type, const Bytes& body) {
    Bytes out;
    put_u32(out, static_cast<std::uint32_t>(body.size() + 8));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes track(std::uint16_t width, std::uint16_t height) {
    Bytes tkhd = {0, 0, 0, 3};
    // The fields up to the width stay zero; the width and height must start at byte 76 of this
    // version 0 body.
    tkhd.resize(76, 0);
    // Sizes are 16.16 fixed point, so 640 is written as 0x02800000.
    put_u32(tkhd, std::uint32_t{width} << 16);
    put_u32(tkhd, std::uint32_t{height} << 16);
    return box("trak", box("tkhd", tkhd));
}

} // namespace

Bytes wav_file(std::uint32_t byte_rate, std::uint32_t data_bytes) {
    Bytes fmt;
    fmt.insert(fmt.end(), {1, 0, 1, 0}); // PCM, mono
    put_le32(fmt, byte_rate / 2);        // samples a second, of two bytes each
    put_le32(fmt, byte_rate);
    fmt.insert(fmt.end(), {2, 0, 16, 0});
    Bytes out = {'R', 'I', 'F', 'F'};
    // Everything after this field is counted: "WAVE", the fmt header and its 16 bytes, the data
    // header and the samples. With 1000 data bytes that is 1036, in a file of 1044.
    put_le32(out, static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8 + data_bytes));
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le32(out, static_cast<std::uint32_t>(fmt.size()));
    out.insert(out.end(), fmt.begin(), fmt.end());
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put_le32(out, data_bytes);
    // Zero is silence for signed 16-bit samples.
    out.resize(out.size() + data_bytes, 0);
    return out;
}

namespace {

void put_le(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes ogg_page(std::uint64_t granule, std::uint32_t sequence, const Bytes& packet) {
    // The last byte is the header type; 2 marks the first page of the stream, so only sequence 0
    // gets it.
    Bytes out = {'O', 'g', 'g', 'S', 0, static_cast<std::uint8_t>(sequence == 0 ? 2 : 0)};
    put_le(out, granule, 8);
    put_le(out, 1, 4); // stream serial number
    put_le(out, sequence, 4);
    put_le(out, 0, 4); // no reader here checks the CRC
    out.push_back(1);
    // The single segment length holds the whole packet, so a packet must stay below 255 bytes: 255
    // would mean that it goes on. The packets built here have at most 40.
    out.push_back(static_cast<std::uint8_t>(packet.size()));
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

} // namespace

Bytes ogg_file(const char* codec, std::uint32_t rate, std::uint16_t pre_skip,
               std::uint64_t granule) {
    Bytes head;
    // Any name other than "opus" gives a Vorbis header.
    if (std::string_view(codec) == "opus") {
        head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
        put_le(head, pre_skip, 2);
        put_le(head, rate, 4);
        put_le(head, 0, 3); // gain and mapping family
    } else {
        head = {1, 'v', 'o', 'r', 'b', 'i', 's'};
        put_le(head, 0, 4); // version
        head.push_back(1);  // channels
        put_le(head, rate, 4);
        head.resize(head.size() + 12, 0); // bit rates
        head.push_back(0xB8);
        head.push_back(1);
    }
    Bytes out = ogg_page(0, 0, head);
    // A granule of all ones says that no packet ends on this page, so a reader must not take it
    // for a position.
    const Bytes middle = ogg_page(~std::uint64_t{0}, 1, Bytes(40, 0));
    out.insert(out.end(), middle.begin(), middle.end());
    // The page that carries the stream's end. Opus counts at 48 kHz whatever rate says, so granule
    // 48312 with a pre-skip of 312 is one second; Vorbis counts at rate, so 88200 at 44100 is two.
    const Bytes last = ogg_page(granule, 2, Bytes(40, 0));
    out.insert(out.end(), last.begin(), last.end());
    // A page still open at the end: its granule tells nothing.
    const Bytes open = ogg_page(~std::uint64_t{0}, 3, Bytes(20, 0));
    out.insert(out.end(), open.begin(), open.end());
    return out;
}

Bytes mp4_file(std::uint32_t timescale, std::uint64_t duration, std::uint16_t width,
               std::uint16_t height, bool wide) {
    Bytes mvhd = {static_cast<std::uint8_t>(wide ? 1 : 0), 0, 0, 0};
    // The version byte sets the width of the times: two of 8 bytes after the first 4 make 20, two
    // of 4 bytes make 12. Timescale and duration must follow directly, so 2500 at a timescale of
    // 1000 reads as 2.5 seconds. Without wide, the duration must fit in 32 bits.
    mvhd.resize(wide ? 20 : 12, 0); // creation and modification times
    put_u32(mvhd, timescale);
    if (wide)
        put_u64(mvhd, duration);
    else
        put_u32(mvhd, static_cast<std::uint32_t>(duration));
    mvhd.resize(mvhd.size() + 80, 0);
    Bytes moov = box("mvhd", mvhd);
    // The track without a picture comes first, so a reader that takes its size from the first
    // track finds 0 x 0 and must look further.
    for (const auto& part : {track(0, 0), track(width, height)})
        moov.insert(moov.end(), part.begin(), part.end());
    Bytes out = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});
    const Bytes movie = box("moov", moov);
    out.insert(out.end(), movie.begin(), movie.end());
    const Bytes data = box("mdat", Bytes(16, 0));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

} // namespace pomeli::engine::test
