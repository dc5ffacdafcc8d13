// What ends the engine pump's rest: a waker any thread may ring (a worker's send, a loader's
// answer) that wakes the window's event loop, and the user's input, after which the views may
// have left requests for the pump.
#pragma once

#include "zidaru-zozado/src/channel/channel.hpp"

#include <QObject>

#include <functional>
#include <memory>

class QEvent;
class QSocketNotifier;

namespace pomeli {

class PumpAlarm : public QObject {
  public:
    enum class Input : bool { ignored, rings };

    // `rang` runs on the window's thread: once for any number of rings since it last ran, and,
    // when input rings, at each input event the application receives, before it is handled.
    PumpAlarm(std::function<void()> rang, QObject* parent, Input input = Input::rings);
    ~PumpAlarm() override;

    // False when the system gave no descriptor to ring: the pump then never rests.
    bool works() const;
    // A waker to park where news comes from; each clone rings this alarm.
    engine::Waker waker() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    class Bell;
    std::shared_ptr<Bell> bell_;
    QSocketNotifier* notifier_ = nullptr;
    std::function<void()> rang_;
    bool input_rings_ = false;
};

} // namespace pomeli
