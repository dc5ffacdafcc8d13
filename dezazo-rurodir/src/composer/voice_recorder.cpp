// Capturing a voice message from the default audio input through ALSA.
#include "dezazo-rurodir/src/composer/voice_recorder.hpp"

#include "dezazo-rurodir/src/composer/voice.hpp"

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <system_error>
#include <thread>

namespace pomeli {

namespace {

// Samples of each supported format as a float in [-1, 1].
float to_unit(std::int16_t s) {
    return static_cast<float>(s) * (1.0f / 32768.0f);
}
float to_unit(std::int32_t s) {
    return static_cast<float>(s) * (1.0f / 2147483648.0f);
}
float to_unit(float s) {
    return s;
}

template <class Sample>
void append_frames(std::span<const Sample> block, std::uint32_t channels, std::uint64_t max_samples,
                   SampleList& list) {
    const std::scoped_lock lock(list.mutex);
    if (list.poisoned || list.samples.size() >= max_samples)
        return;
    const std::size_t width = std::max<std::uint32_t>(channels, 1);
    try {
        list.samples.reserve(list.samples.size() + (block.size() + width - 1) / width);
        for (std::size_t start = 0; start < block.size(); start += width) {
            const auto frame = block.subspan(start, std::min(width, block.size() - start));
            float sum = 0.0f;
            for (const Sample s : frame)
                sum += to_unit(s);
            // A short last frame is still divided by the full channel count, like any other.
            const float mono = std::clamp(sum / static_cast<float>(width), -1.0f, 1.0f);
            const float scaled = std::clamp(mono * 32767.0f, -32768.0f, 32767.0f);
            list.samples.push_back(static_cast<std::int16_t>(std::trunc(scaled)));
        }
    } catch (const std::bad_alloc&) {
        list.poisoned = true;
    }
}

// ALSA reports through its own handler, which writes to stderr; here it goes to the log, so a
// machine without sound hardware does not print a screenful each time the record button is
// pressed.
void alsa_to_log(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    spdlog::debug("alsa {}:{} {}: {} ({})", file ? file : "", line, function ? function : "", text,
                  err);
}

struct PcmClose {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmClose>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};

enum class SampleFormat : std::uint8_t { s16, s32, f32 };

struct CaptureConfig {
    SampleFormat format = SampleFormat::s16;
    std::uint32_t channels = 1;
    std::uint32_t sample_rate = 0;
};

// Native 16-bit first: it is what the note holds, so nothing is lost and little is converted.
constexpr std::pair<snd_pcm_format_t, SampleFormat> supported_formats[] = {
    {SND_PCM_FORMAT_S16, SampleFormat::s16},
    {SND_PCM_FORMAT_S32, SampleFormat::s32},
    {SND_PCM_FORMAT_FLOAT, SampleFormat::f32},
};
// Most microphones run natively at this rate; the device answers with its nearest.
constexpr unsigned preferred_rate = 48000;
// ALSA leaves the block size to the device, and some devices (the null and file ones among
// them) would hand over one frame per read; about 20 ms per block at 48 kHz keeps the capture
// thread's wake-ups and lock takings few.
constexpr snd_pcm_uframes_t preferred_period = 1024;
constexpr snd_pcm_uframes_t preferred_periods = 4;
// The capture thread looks at its stop flag at least this often, so stopping never waits on
// a device that has gone quiet.
constexpr int wait_ms = 20;

} // namespace

void append_input_samples(std::span<const std::int16_t> block, std::uint32_t channels,
                          std::uint64_t max_samples, SampleList& list) {
    append_frames(block, channels, max_samples, list);
}

void append_input_samples(std::span<const std::int32_t> block, std::uint32_t channels,
                          std::uint64_t max_samples, SampleList& list) {
    append_frames(block, channels, max_samples, list);
}

void append_input_samples(std::span<const float> block, std::uint32_t channels,
                          std::uint64_t max_samples, SampleList& list) {
    append_frames(block, channels, max_samples, list);
}

std::uint64_t recording_sample_cap(std::optional<std::uint64_t> upload_limit,
                                   std::uint32_t sample_rate) {
    const std::uint64_t by_size =
        voice_samples_within(upload_limit.value_or(voice_default_size_limit));
    return std::min(by_size, std::uint64_t{sample_rate} * voice_max_seconds);
}

class InputStream {
  public:
    InputStream(PcmHandle pcm, CaptureConfig config, snd_pcm_uframes_t period)
        : pcm_(std::move(pcm)), config_(config), period_(std::max<snd_pcm_uframes_t>(period, 1)) {}

    ~InputStream() {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }

    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // Starts the device and the capture thread. The thread holds its own reference to the
    // samples and its own copies of the channel count and the cap; it shares nothing else with
    // the UI thread.
    bool start(std::shared_ptr<SampleList> samples, std::uint64_t max_samples) {
        snd_pcm_t* pcm = pcm_.get();
        if (snd_pcm_prepare(pcm) < 0 || snd_pcm_start(pcm) < 0)
            return false;
        try {
            switch (config_.format) {
            case SampleFormat::s16:
                thread_ = std::thread(
                    [this, samples, max_samples] { capture<std::int16_t>(*samples, max_samples); });
                break;
            case SampleFormat::s32:
                thread_ = std::thread(
                    [this, samples, max_samples] { capture<std::int32_t>(*samples, max_samples); });
                break;
            case SampleFormat::f32:
                thread_ = std::thread(
                    [this, samples, max_samples] { capture<float>(*samples, max_samples); });
                break;
            }
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

  private:
    template <class Sample> void capture(SampleList& samples, std::uint64_t max_samples) {
        pthread_setname_np(pthread_self(), "voice-capture");
        const std::uint32_t channels = config_.channels;
        std::vector<Sample> block(period_ * channels);
        snd_pcm_t* pcm = pcm_.get();
        while (!stop_.load()) {
            const int ready = snd_pcm_wait(pcm, wait_ms);
            if (ready < 0) {
                recover(ready);
                continue;
            }
            if (ready == 0)
                continue;
            const snd_pcm_sframes_t frames = snd_pcm_readi(pcm, block.data(), period_);
            if (frames == -EAGAIN)
                continue;
            if (frames < 0) {
                recover(static_cast<int>(frames));
                continue;
            }
            append_input_samples(
                std::span<const Sample>(block.data(), static_cast<std::size_t>(frames) * channels),
                channels, max_samples, samples);
        }
    }

    // An overrun or a suspend is recovered and the recording goes on; a device that has gone
    // away keeps failing, and the recording then keeps its samples until the user stops it.
    void recover(int error) {
        snd_pcm_t* pcm = pcm_.get();
        if (snd_pcm_recover(pcm, error, 1) == 0) {
            if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED)
                snd_pcm_start(pcm);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }

    PcmHandle pcm_;
    CaptureConfig config_;
    snd_pcm_uframes_t period_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void InputStreamDeleter::operator()(InputStream* stream) const {
    delete stream;
}

std::expected<VoiceRecording, CaptureFailure>
open_voice_recording(std::optional<std::uint64_t> upload_limit) {
    static std::once_flag quiet_alsa;
    std::call_once(quiet_alsa, [] { snd_lib_error_set_handler(alsa_to_log); });

    // Opened without blocking: a device that another program holds would otherwise make the
    // open wait until it is released, freezing the window.
    snd_pcm_t* raw = nullptr;
    if (snd_pcm_open(&raw, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0)
        return std::unexpected(CaptureFailure::no_device);
    PcmHandle pcm(raw);

    snd_pcm_hw_params_t* params_raw = nullptr;
    if (snd_pcm_hw_params_malloc(&params_raw) < 0)
        return std::unexpected(CaptureFailure::no_configuration);
    const std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> params(params_raw);
    if (snd_pcm_hw_params_any(pcm.get(), params.get()) < 0 ||
        snd_pcm_hw_params_set_access(pcm.get(), params.get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
        return std::unexpected(CaptureFailure::no_configuration);

    CaptureConfig config;
    const auto format = std::ranges::find_if(supported_formats, [&](const auto& entry) {
        return snd_pcm_hw_params_test_format(pcm.get(), params.get(), entry.first) == 0;
    });
    if (format == std::end(supported_formats))
        return std::unexpected(CaptureFailure::unsupported_format);
    if (snd_pcm_hw_params_set_format(pcm.get(), params.get(), format->first) < 0)
        return std::unexpected(CaptureFailure::unsupported_format);
    config.format = format->second;

    // The fewest channels the device offers: mono when it can, since the note is mono anyway.
    unsigned channels = 0;
    unsigned rate = preferred_rate;
    if (snd_pcm_hw_params_get_channels_min(params.get(), &channels) < 0 || channels == 0 ||
        snd_pcm_hw_params_set_channels(pcm.get(), params.get(), channels) < 0 ||
        snd_pcm_hw_params_set_rate_near(pcm.get(), params.get(), &rate, nullptr) < 0 || rate == 0)
        return std::unexpected(CaptureFailure::no_configuration);
    config.channels = channels;
    config.sample_rate = rate;

    // Only preferences: a device that insists on other sizes keeps its own.
    snd_pcm_uframes_t period = preferred_period;
    snd_pcm_hw_params_set_period_size_near(pcm.get(), params.get(), &period, nullptr);
    snd_pcm_uframes_t buffer = period * preferred_periods;
    snd_pcm_hw_params_set_buffer_size_near(pcm.get(), params.get(), &buffer);
    if (snd_pcm_hw_params(pcm.get(), params.get()) < 0)
        return std::unexpected(CaptureFailure::stream_not_built);
    if (snd_pcm_hw_params_get_period_size(params.get(), &period, nullptr) < 0)
        period = preferred_period;

    const std::uint64_t max_samples = recording_sample_cap(upload_limit, rate);
    auto samples = std::make_shared<SampleList>();
    std::unique_ptr<InputStream, InputStreamDeleter> stream(
        new InputStream(std::move(pcm), config, period));
    if (!stream->start(samples, max_samples))
        return std::unexpected(CaptureFailure::stream_not_started);

    VoiceRecording recording;
    recording.stream = std::move(stream);
    recording.started_at = std::chrono::steady_clock::now();
    recording.samples = std::move(samples);
    recording.max_samples = max_samples;
    recording.sample_rate = rate;
    return recording;
}

std::uint64_t recorded_sample_count(const VoiceRecording& recording) {
    if (!recording.samples)
        return 0;
    const std::scoped_lock lock(recording.samples->mutex);
    return recording.samples->samples.size();
}

std::vector<std::int16_t> finish_voice_recording(VoiceRecording recording) {
    // The capture thread is joined first, so no block can arrive after the samples are taken.
    recording.stream.reset();
    if (!recording.samples)
        return {};
    const std::scoped_lock lock(recording.samples->mutex);
    return std::move(recording.samples->samples);
}

} // namespace pomeli
