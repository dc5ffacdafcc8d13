// Turning recorded samples into a voice note: a mono 16-bit PCM WAV file, the peak levels the
// timeline draws and the note's length. Plain data, no audio device involved.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli {

inline constexpr std::string_view voice_note_file_name = "nota-vocale.wav";
// Used as the size limit of a note when the server has not told its upload limit.
inline constexpr std::uint64_t voice_default_size_limit = 25165824;
inline constexpr std::uint64_t voice_max_seconds = 300;
inline constexpr std::size_t wav_header_size = 44;
inline constexpr std::size_t voice_waveform_points = 100;

struct VoiceNote {
    std::string file_name;
    std::vector<std::uint8_t> wav;
    std::vector<float> waveform; // peaks 0 to 1, at most voice_waveform_points
    std::uint64_t duration_ms = 0;

    friend bool operator==(const VoiceNote&, const VoiceNote&) = default;
};

// How many 16-bit samples fit beside the header in a file of `limit` bytes; 0 below the header.
std::uint64_t voice_samples_within(std::uint64_t limit);

// The first samples that fit both the size limit and the duration limit, as a WAV file with its
// waveform and duration; nothing when no sample is left to encode.
std::optional<VoiceNote> encode_voice_note(std::span<const std::int16_t> samples,
                                           std::uint32_t sample_rate, std::uint64_t limit);

// The largest magnitude of each run of `chunk` samples (the last run may be shorter), scaled so
// that a full-scale sample of either sign gives 1.
std::vector<float> voice_waveform(std::span<const std::int16_t> samples, std::size_t chunk);

} // namespace pomeli
