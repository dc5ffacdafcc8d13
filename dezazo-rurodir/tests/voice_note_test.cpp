// Encoding recorded samples as a voice note: the WAV bytes, the waveform and the duration.
#include "dezazo-rurodir/src/composer/voice.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pomeli {
namespace {

// Checks the voice note made from mono 16-bit samples: a 44-byte WAV header followed by the
// samples, with a duration and a list of peaks beside it. The tests go through encode_voice_note,
// except the last, which calls voice_waveform directly. No note comes back when the limits leave
// no sample, so the result is tested before it is read. The two helpers read little-endian values
// back out of the bytes without a bounds check, so what they are asked for must lie inside the
// file.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    // A byte alone would promote to signed int, where a shift by 24 can reach the sign bit;
    // widening to 32 unsigned bits first avoids that.
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
           std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

// The index counts samples, not bytes: index 8 reads bytes 60 and 61. The cast makes the upper
// half of the 16-bit range negative, so 0xffff comes back as -1.
std::int16_t sample_at(const std::vector<std::uint8_t>& wav, std::size_t index) {
    const std::size_t at = wav_header_size + 2 * index;
    return static_cast<std::int16_t>(std::uint16_t{wav[at]} | std::uint16_t{wav[at + 1]} << 8);
}

// The byte rate, 16000 * 2, equals the data size here, so the same four bytes stand at offset 28
// and at offset 40.
TEST(VoiceNote, HeaderOfAOneSecondNoteIsTheExactPcmHeader) {
    const std::vector<std::int16_t> samples(16000, 0);
    const auto note = encode_voice_note(samples, 16000, voice_default_size_limit);
    ASSERT_TRUE(note);
    // 32000 data bytes: 0x7d00; 32036 = 0x7d24; 16000 = 0x3e80.
    const std::vector<std::uint8_t> header = {
        'R',  'I',  'F', 'F', 0x24, 0x7d, 0x00, 0x00, 'W', 'A',  'V',  'E',  'f',  'm',  't',
        ' ',  16,   0,   0,   0,    1,    0,    1,    0,   0x80, 0x3e, 0,    0,    0x00, 0x7d,
        0x00, 0x00, 2,   0,   16,   0,    'd',  'a',  't', 'a',  0x00, 0x7d, 0x00, 0x00,
    };
    // Must hold before the next line, which copies the first 44 bytes.
    ASSERT_EQ(note->wav.size(), 44u + 32000u);
    EXPECT_EQ(std::vector<std::uint8_t>(note->wav.begin(), note->wav.begin() + 44), header);
    EXPECT_EQ(note->file_name, "nota-vocale.wav");
    EXPECT_EQ(note->duration_ms, 1000u);
}

// Encoding does not rescale: -32768 is written as it is, 0x00 0x80, although converted capture
// blocks stop at -32767.
TEST(VoiceNote, SamplesAreWrittenLittleEndianInOrder) {
    const std::vector<std::int16_t> samples = {0, 1, -1, 32767, -32768, 0x1234};
    const auto note = encode_voice_note(samples, 8000, voice_default_size_limit);
    ASSERT_TRUE(note);
    ASSERT_EQ(note->wav.size(), 44u + 12u);
    const std::vector<std::uint8_t> data(note->wav.begin() + 44, note->wav.end());
    EXPECT_EQ(data, (std::vector<std::uint8_t>{0x00, 0x00, 0x01, 0x00, 0xff, 0xff, 0xff, 0x7f, 0x00,
                                               0x80, 0x34, 0x12}));
}

// The smaller of two limits decides how much is kept: (1048576 - 44) / 2 = 524266 samples by size,
// or 300 seconds, which is 3000 samples at 10 Hz. The duration follows the kept samples and is
// rounded down: 524266 * 1000 / 48000 = 10922 ms, and a single sample at 48 kHz lasts 0 ms.
TEST(VoiceNote, LimitsCutTheNoteOrLeaveNothing) {
    struct Case {
        std::string_view name;
        std::size_t samples;
        std::uint32_t rate;
        std::uint64_t limit;
        std::optional<std::uint64_t> kept; // none: no note at all
        std::uint64_t duration_ms;
    };
    const Case cases[] = {
        {"no samples", 0, 48000, voice_default_size_limit, std::nullopt, 0},
        {"limit below the header", 100, 48000, 43, std::nullopt, 0},
        {"limit of the header and one byte", 100, 48000, 45, std::nullopt, 0},
        {"limit of exactly one sample", 100, 48000, 46, 1, 0},
        {"a megabyte upload limit: a file of exactly a megabyte", 600000, 48000, 1048576, 524266,
         10922},
        {"the default limit at 48 kHz", 12582900, 48000, voice_default_size_limit, 12582890,
         262143},
        {"the duration limit", 3005, 10, voice_default_size_limit, 3000, 300000},
        {"no rate at all", 100, 0, voice_default_size_limit, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int16_t> samples(c.samples, 7);
        const auto note = encode_voice_note(samples, c.rate, c.limit);
        // The checks below dereference kept whenever there is a note, so both must be present or
        // absent together. A failure here ends the whole test, and later cases do not run.
        ASSERT_EQ(note.has_value(), c.kept.has_value());
        if (!note)
            continue;
        EXPECT_EQ(note->wav.size(), 44 + 2 * *c.kept);
        // Both size fields must describe the cut file, not the samples passed in. The one at
        // offset 4 leaves out the first 8 bytes of the file, hence 44 - 8 = 36 on top of the data.
        EXPECT_EQ(u32_at(note->wav, 40), 2 * *c.kept);
        EXPECT_EQ(u32_at(note->wav, 4), 2 * *c.kept + 36);
        EXPECT_EQ(note->duration_ms, c.duration_ms);
        EXPECT_LE(note->waveform.size(), voice_waveform_points);
    }
}

// The chunk length is the sample count divided by 100, rounded up: 150 samples give chunks of 2
// and 75 peaks, while 10001 give 99 chunks of 101 and a last one of 2.
TEST(VoiceNote, WaveformHasOnePeakPerChunkOfAtMostAHundred) {
    struct Case {
        std::string_view name;
        std::size_t samples;
        std::size_t values;
    };
    const Case cases[] = {
        {"one sample", 1, 1},
        {"fewer than a hundred: one each", 50, 50},
        {"exactly a hundred", 100, 100},
        {"chunks of two", 150, 75},
        {"chunks of 101", 10001, 100},
        {"many chunks", 48000, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int16_t> samples(c.samples, 100);
        const auto note = encode_voice_note(samples, 48000, voice_default_size_limit);
        ASSERT_TRUE(note);
        EXPECT_EQ(note->waveform.size(), c.values);
    }
}

TEST(VoiceNote, WaveformTakesEachChunksLargestMagnitude) {
    // 150 samples make chunks of two: the peak of each pair, whichever its sign.
    std::vector<std::int16_t> samples(150, 0);
    samples[0] = 16384;
    samples[1] = -8192;
    samples[2] = -32768; // full scale below zero is exactly 1
    samples[3] = 32767;
    samples[5] = -1;
    samples[148] = 100;
    samples[149] = -200;
    const auto note = encode_voice_note(samples, 48000, voice_default_size_limit);
    ASSERT_TRUE(note);
    ASSERT_EQ(note->waveform.size(), 75u);
    EXPECT_FLOAT_EQ(note->waveform[0], 0.5f);
    // The magnitude of -32768 does not fit in a signed 16-bit value, so it has to be taken in a
    // wider type; it then beats the 32767 beside it.
    EXPECT_FLOAT_EQ(note->waveform[1], 1.0f);
    EXPECT_FLOAT_EQ(note->waveform[2], 1.0f / 32768.0f);
    EXPECT_FLOAT_EQ(note->waveform[3], 0.0f);
    EXPECT_FLOAT_EQ(note->waveform[74], 200.0f / 32768.0f);
}

TEST(VoiceNote, WaveformOfACutNoteCoversOnlyTheKeptSamples) {
    // The loud tail lies beyond the one-byte-short-of-ten-samples limit and must not show.
    std::vector<std::int16_t> samples(20, 10);
    for (std::size_t i = 9; i < samples.size(); ++i)
        samples[i] = 32767;
    // (63 - 44) / 2 leaves 9 whole samples, indexes 0 to 8, each its own chunk. A waveform taken
    // before the cut would have 20 values.
    const auto note = encode_voice_note(samples, 48000, 44 + 2 * 9 + 1);
    ASSERT_TRUE(note);
    ASSERT_EQ(note->waveform.size(), 9u);
    for (const float peak : note->waveform)
        EXPECT_FLOAT_EQ(peak, 10.0f / 32768.0f);
    EXPECT_EQ(sample_at(note->wav, 8), 10);
}

TEST(VoiceNote, WaveformOfALastShortChunk) {
    const std::vector<std::int16_t> samples = {1, 2, 3, 4, -5};
    // The second argument is the chunk length in samples, not the number of peaks: five samples in
    // twos make {1, 2}, {3, 4} and a lone -5.
    EXPECT_EQ(voice_waveform(samples, 2),
              (std::vector<float>{2.0f / 32768.0f, 4.0f / 32768.0f, 5.0f / 32768.0f}));
    EXPECT_TRUE(voice_waveform({}, 3).empty());
}

} // namespace
} // namespace pomeli
