// Drives a running voice recording from the UI thread's event loop.
#include "dezazo-rurodir/src/composer/recording_ticker.hpp"

#include "dezazo-rurodir/src/composer/voice_steps.hpp"

namespace pomeli::composer_view {

RecordingTicker::RecordingTicker(std::function<ComposerView*()> view,
                                 std::function<void(std::optional<ComposerSend>)> ticked)
    : view_(std::move(view)), ticked_(std::move(ticked)) {
    timer_.setInterval(recording_tick_interval);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
}

void RecordingTicker::start() {
    timer_.stop();
    tick();
}

void RecordingTicker::tick() {
    ComposerView* view = view_ ? view_() : nullptr;
    if (!view) {
        timer_.stop();
        return;
    }
    auto outcome = recording_tick(*view);
    // Stopped before the owner hears of it, so an owner that starts a new recording from its
    // callback gets a ticker that runs again.
    if (outcome.again) {
        if (!timer_.isActive())
            timer_.start();
    } else {
        timer_.stop();
    }
    if (ticked_)
        ticked_(std::move(outcome.send));
}

} // namespace pomeli::composer_view
