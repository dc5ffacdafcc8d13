// Image files for media tests: real encodings made with Qt, and hand-made files whose headers
// claim what a hostile sender would (Qt cannot write GIFs, nor lie about a size). Also the
// headers of sound and video files, with just enough data behind them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pomeli::engine::test {

using Bytes = std::vector<std::uint8_t>;

// A solid picture in "PNG", "JPEG" or "WEBP".
Bytes encoded_image(int width, int height, const char* format);

// A PNG whose header says `width` x `height` and whose data is one empty compressed row: a
// decoder that trusts the header would allocate for the whole claimed size.
Bytes png_header_claiming(std::uint32_t width, std::uint32_t height);

// A GIF with a logical screen of `width` x `height` and one 1 x 1 frame.
Bytes gif_with_screen(std::uint16_t width, std::uint16_t height);

// A PCM WAV with `byte_rate` bytes a second and `data_bytes` of silence.
Bytes wav_file(std::uint32_t byte_rate, std::uint32_t data_bytes);

// An Ogg stream of "opus" or "vorbis" at `rate` samples a second (Opus skipping `pre_skip`),
// whose last page ends at sample `granule`.
Bytes ogg_file(const char* codec, std::uint32_t rate, std::uint16_t pre_skip,
               std::uint64_t granule);

// An MP4 whose movie header gives `duration` in `timescale` units a second (its 64-bit form
// when `wide`), with a sound track and then a video track of `width` x `height`.
Bytes mp4_file(std::uint32_t timescale, std::uint64_t duration, std::uint16_t width,
               std::uint16_t height, bool wide = false);

} // namespace pomeli::engine::test
