// Turning recorded samples into a voice note.
#include "dezazo-rurodir/src/composer/voice.hpp"

#include <algorithm>
#include <cstdlib>

namespace pomeli {

namespace {

void put_tag(std::vector<std::uint8_t>& out, std::string_view tag) {
    out.insert(out.end(), tag.begin(), tag.end());
}

// Shifts fix the little-endian byte order that WAV requires, whatever the host's own order.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Lowest byte first: 48000 is 0xBB80 and goes out as 80 BB 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xff));
}

} // namespace

// The comparison comes before the subtraction, which would wrap in unsigned arithmetic. An odd
// spare byte is dropped: a limit of 47 leaves 3 bytes and gives one sample.
std::uint64_t voice_samples_within(std::uint64_t limit) {
    return limit < wav_header_size ? 0 : (limit - wav_header_size) / 2;
}

std::optional<VoiceNote> encode_voice_note(std::span<const std::int16_t> samples,
                                           std::uint32_t sample_rate, std::uint64_t limit) {
    // The tightest of three bounds wins. At 48000 Hz the duration allows 14400000 samples but the
    // default size limit only 12582890, so size decides. A zero sample rate makes n zero and
    // returns below, before the division for the duration.
    const std::uint64_t n =
        std::min({static_cast<std::uint64_t>(samples.size()), voice_samples_within(limit),
                  std::uint64_t{sample_rate} * voice_max_seconds});
    // The RIFF sizes are 32-bit: 2n + 36 must not wrap.
    if (n == 0 || n >= (std::uint64_t{1} << 31))
        return std::nullopt;
    const auto count = static_cast<std::size_t>(n);
    const auto data_bytes = static_cast<std::uint32_t>(2 * n);

    VoiceNote note;
    note.file_name = std::string(voice_note_file_name);
    auto& wav = note.wav;
    wav.reserve(wav_header_size + data_bytes);
    put_tag(wav, "RIFF");
    // The RIFF size leaves out its own tag and size field, 8 of the 44 header bytes.
    put_u32(wav, data_bytes + 36);
    put_tag(wav, "WAVE");
    put_tag(wav, "fmt ");
    put_u32(wav, 16);
    put_u16(wav, 1); // PCM
    put_u16(wav, 1); // mono
    put_u32(wav, sample_rate);
    // Bytes per second, then bytes per frame and bits per sample; one mono frame is 2 bytes.
    put_u32(wav, sample_rate * 2);
    put_u16(wav, 2);
    put_u16(wav, 16);
    put_tag(wav, "data");
    put_u32(wav, data_bytes);
    for (std::size_t i = 0; i < count; ++i)
        put_u16(wav, static_cast<std::uint16_t>(samples[i]));

    const auto kept = samples.first(count);
    // Rounded up to keep within voice_waveform_points: 250 samples give runs of 3 and 84 peaks,
    // where runs of 2 would give 125.
    const std::size_t chunk = (count + voice_waveform_points - 1) / voice_waveform_points;
    note.waveform = voice_waveform(kept, chunk);
    note.duration_ms = n * 1000 / sample_rate;
    return note;
}

std::vector<float> voice_waveform(std::span<const std::int16_t> samples, std::size_t chunk) {
    std::vector<float> peaks;
    // A zero chunk would divide by zero below and never advance the loop.
    if (chunk == 0)
        return peaks;
    peaks.reserve((samples.size() + chunk - 1) / chunk);
    for (std::size_t start = 0; start < samples.size(); start += chunk) {
        const auto run = samples.subspan(start, std::min(chunk, samples.size() - start));
        int peak = 0;
        // Widened before abs, so that -32768 counts as 32768 and gives exactly 1.
        for (const std::int16_t s : run)
            peak = std::max(peak, std::abs(static_cast<int>(s)));
        peaks.push_back(static_cast<float>(peak) * (1.0f / 32768.0f));
    }
    return peaks;
}

} // namespace pomeli
