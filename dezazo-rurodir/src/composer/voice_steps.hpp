// The composer's voice message controls: starting a recording, the check that stops it at its
// cap, and stopping it with the note discarded or sent.
#pragma once

#include "dezazo-rurodir/src/composer/composer_view.hpp"

#include <chrono>
#include <optional>

namespace pomeli::composer_view {

// How often a running recording is checked against its cap and its elapsed time redrawn.
inline constexpr std::chrono::milliseconds recording_tick_interval{500};

// The record button: opens the default audio input and starts recording, replacing a recording
// that still ran. True when it started; the caller then runs recording_tick now and every
// recording_tick_interval. A machine without a usable microphone gets the notice instead.
bool start_recording(ComposerView& view);

struct RecordingTick {
    // A recording still runs: tick again after the interval.
    bool again = false;
    // The recording reached its cap and was sent: hand this to the window's send step.
    std::optional<ComposerSend> send;
};

// One check of a running recording: at its cap it is stopped and sent.
RecordingTick recording_tick(ComposerView& view);

// "Annulla" (send false) or "Invia nota" (send true). With send, the note replaces any pending
// attachment and the draft goes out with it: the send event to hand to the window comes back.
// Nothing happens when no recording runs.
std::optional<ComposerSend> stop_recording(ComposerView& view, bool send);

} // namespace pomeli::composer_view
