// Drives a running voice recording from the UI thread's event loop: one check right away,
// then one every tick interval until the recording is gone or its composer is.
#pragma once

#include "dezazo-rurodir/src/composer/composer_view.hpp"

#include <QTimer>

#include <functional>

namespace pomeli::composer_view {

// Owned by the composer's widget: destroying it ends the ticks.
class RecordingTicker {
  public:
    // `view` answers the composer, or nullptr once it is gone. `ticked` runs after every check
    // with the send event of a recording that reached its cap; the owner redraws there.
    RecordingTicker(std::function<ComposerView*()> view,
                    std::function<void(std::optional<ComposerSend>)> ticked);
    RecordingTicker(const RecordingTicker&) = delete;
    RecordingTicker& operator=(const RecordingTicker&) = delete;

    // After a successful start_recording. A ticker already running starts over.
    void start();
    bool running() const { return timer_.isActive(); }

  private:
    void tick();

    std::function<ComposerView*()> view_;
    std::function<void(std::optional<ComposerSend>)> ticked_;
    QTimer timer_;
};

} // namespace pomeli::composer_view
