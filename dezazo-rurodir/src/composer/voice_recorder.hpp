// Capturing a voice message from the default audio input: the capture stream on its own
// thread, the conversion of each captured block to mono 16-bit samples, and the recording the
// composer holds while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace pomeli {

// The samples of one recording, shared between the capture thread and the UI thread. Each
// side holds the mutex only for one block or one read. `poisoned` is set when appending failed
// half-way (out of memory): the capture then drops every further block, and stopping still
// takes what was recorded.
struct SampleList {
    std::mutex mutex;
    std::vector<std::int16_t> samples;
    bool poisoned = false;
};

// Appends one captured block of interleaved samples as mono 16-bit samples: each frame of
// `channels` samples (the last may be short) becomes the truncated average of its channels
// scaled by 32767. The whole block is dropped once the list holds `max_samples`, so the list
// may overshoot the cap by less than one block.
void append_input_samples(std::span<const std::int16_t> block, std::uint32_t channels,
                          std::uint64_t max_samples, SampleList& list);
void append_input_samples(std::span<const std::int32_t> block, std::uint32_t channels,
                          std::uint64_t max_samples, SampleList& list);
void append_input_samples(std::span<const float> block, std::uint32_t channels,
                          std::uint64_t max_samples, SampleList& list);

// How many samples a recording at `sample_rate` may collect: what fits in the server's upload
// limit (or the default size limit) and in the duration limit.
std::uint64_t recording_sample_cap(std::optional<std::uint64_t> upload_limit,
                                   std::uint32_t sample_rate);

// A running capture from an input device; destroying it stops the capture thread and closes
// the device.
class InputStream;

struct InputStreamDeleter {
    void operator()(InputStream* stream) const;
};

struct VoiceRecording {
    std::unique_ptr<InputStream, InputStreamDeleter> stream;
    std::chrono::steady_clock::time_point started_at;
    std::shared_ptr<SampleList> samples;
    std::uint64_t max_samples = 0;
    std::uint32_t sample_rate = 0; // Hz
};

// Why no recording could start. Every one of them is the same "no microphone" for the user;
// they are kept apart for the log.
enum class CaptureFailure : std::uint8_t {
    no_device = 0,
    no_configuration = 1,
    unsupported_format = 2,
    stream_not_built = 3,
    stream_not_started = 4,
};

// Opens the default audio input and starts capturing into a fresh sample list.
std::expected<VoiceRecording, CaptureFailure>
open_voice_recording(std::optional<std::uint64_t> upload_limit);

// The number of samples recorded so far; read also after the capture side failed.
std::uint64_t recorded_sample_count(const VoiceRecording& recording);

// Stops the capture and takes every sample recorded.
std::vector<std::int16_t> finish_voice_recording(VoiceRecording recording);

} // namespace pomeli
