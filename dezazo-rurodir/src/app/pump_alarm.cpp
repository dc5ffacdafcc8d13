// The pump's alarm is an eventfd: writing it is safe from any thread and never blocks, rings
// that come before the window looks add up to one, and the window's loop watches it as it
// watches its other descriptors.
#include "dezazo-rurodir/src/app/pump_alarm.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace pomeli {

// Owns the descriptor, and outlives the window while a channel still holds one of its wakers:
// a ring after the window has gone is written where nobody reads, and is harmless.
class PumpAlarm::Bell : public engine::WakeTarget {
  public:
    Bell() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    Bell(const Bell&) = delete;
    Bell& operator=(const Bell&) = delete;
    ~Bell() override {
        if (fd_ >= 0)
            ::close(fd_);
    }

    void wake() override {
        const std::uint64_t one = 1;
        // A full counter has rung already.
        [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
    }

    // Empties the counter; false when nothing had rung.
    bool clear() const {
        std::uint64_t count = 0;
        return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    }

    int fd() const { return fd_; }

  private:
    int fd_;
};

PumpAlarm::PumpAlarm(std::function<void()> rang, QObject* parent, Input input)
    : QObject(parent), bell_(std::make_shared<Bell>()), rang_(std::move(rang)) {
    if (bell_->fd() < 0)
        return;
    notifier_ = new QSocketNotifier(bell_->fd(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        if (bell_->clear())
            rang_();
    });
    input_rings_ = input == Input::rings;
    if (input_rings_)
        QCoreApplication::instance()->installEventFilter(this);
}

PumpAlarm::~PumpAlarm() {
    if (input_rings_)
        QCoreApplication::instance()->removeEventFilter(this);
}

bool PumpAlarm::works() const {
    return notifier_ != nullptr;
}

engine::Waker PumpAlarm::waker() const {
    return engine::Waker(bell_);
}

bool PumpAlarm::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::Drop:
    case QEvent::TouchBegin:
    case QEvent::TouchEnd:
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate:
    case QEvent::ApplicationStateChange:
        rang_();
        break;
    case QEvent::MouseMove:
        // A drag scrolls; a hover asks the pump for nothing.
        if (static_cast<QMouseEvent*>(event)->buttons() != Qt::NoButton)
            rang_();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace pomeli
