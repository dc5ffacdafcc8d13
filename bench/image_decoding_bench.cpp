// Decoding a large photo to a timeline preview, the work behind every image row shown.
#include "zidaru-zozado/src/media/image_decoding.hpp"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace pomeli::engine;

// A 4096 x 4096 JPEG with gradients and fine detail, so the encoder has real work to leave for
// the decoder, as a camera's photo does.
std::vector<std::uint8_t> photo_jpeg() {
    QImage image(4096, 4096, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = qRgb((x / 16) & 0xFF, (y / 16) & 0xFF, ((x ^ y) * 7) & 0xFF);
    }
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return {data.begin(), data.end()};
}

void BM_DecodePreview4096(benchmark::State& state) {
    static const auto jpeg = photo_jpeg();
    for (auto _ : state) {
        auto preview = decode_image_now(jpeg, "image/jpeg", preview_bounds);
        if (!preview || preview->height != 240) {
            state.SkipWithError(preview
                                    ? "the preview has the wrong size"
                                    : std::to_string(static_cast<int>(preview.error())).c_str());
            break;
        }
        benchmark::DoNotOptimize(preview->rgba.data());
    }
    state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_DecodePreview4096)->Unit(benchmark::kMillisecond);

} // namespace
