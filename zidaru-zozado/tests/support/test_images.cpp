// Test images: Qt's encoders for honest files, byte by byte for the rest.
#include "zidaru-zozado/tests/support/test_images.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace pomeli::engine::test {
namespace {

void put_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint32_t crc32_of(const Bytes& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

void put_chunk(Bytes& out, const char* type, const Bytes& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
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

} // namespace pomeli::engine::test
