// The composer's voice message controls.
#include "dezazo-rurodir/src/composer/voice_steps.hpp"

#include "dezazo-rurodir/src/composer/voice.hpp"
#include "dezazo-rurodir/src/composer/voice_recorder.hpp"

#include <spdlog/spdlog.h>

#include <utility>

namespace pomeli::composer_view {

namespace {

void notify(ComposerView& view) {
    ++view.redraws;
}

} // namespace

// On failure view.recording is left as it was, so a recording already running goes on.
bool start_recording(ComposerView& view) {
    auto recording = open_voice_recording(view.upload_limit);
    if (!recording) {
        spdlog::info("voice recording not started: failure {}",
                     static_cast<int>(recording.error()));
        view.notice = notice_no_microphone;
        notify(view);
        return false;
    }
    // The one still running, if any, goes with its samples.
    view.recording = std::make_shared<VoiceRecording>(std::move(*recording));
    view.notice.reset();
    notify(view);
    return true;
}

// The capture thread drops blocks at the cap but keeps running; this check is what ends the
// recording.
RecordingTick recording_tick(ComposerView& view) {
    RecordingTick tick;
    if (view.recording && recorded_sample_count(*view.recording) >= view.recording->max_samples)
        tick.send = stop_recording(view, true);
    notify(view);
    // Read after the possible stop, which empties view.recording, so ticking ends both at the cap
    // and after a stop between two ticks.
    tick.again = view.recording != nullptr;
    return tick;
}

std::optional<ComposerSend> stop_recording(ComposerView& view, bool send) {
    if (!view.recording)
        return std::nullopt;
    // The view lets go of the recording first, so a second stop finds none and returns early.
    const auto recording = std::exchange(view.recording, nullptr);
    const std::uint32_t rate = recording->sample_rate;
    // Needed for a discarded note too, since this joins the capture thread.
    auto samples = finish_voice_recording(std::move(*recording));
    std::optional<ComposerSend> event;
    if (send) {
        // Cuts off what the last block added beyond the cap.
        auto note =
            encode_voice_note(samples, rate, view.upload_limit.value_or(voice_default_size_limit));
        if (!note) {
            view.notice = notice_no_audio;
        } else {
            // Set before submit_composer, which receives nothing but the view. Without a note, the
            // pending attachment stays untouched.
            view.attachment = ComposerAttachment{
                .name = note->file_name,
                .bytes = std::move(note->wav),
                .voice = VoiceClip{.waveform = std::move(note->waveform),
                                   .duration_ms = note->duration_ms},
            };
            event = submit_composer(view);
        }
    }
    notify(view);
    return event;
}

} // namespace pomeli::composer_view
