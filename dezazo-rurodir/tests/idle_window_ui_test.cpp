// A window with nothing happening draws nothing: after it settles (the scrollbar's fade has run
// out), an idle second brings no paint event to any of its widgets, whatever was done last,
// and whether or not the engine pump runs.
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/room_list/scrollbar_view.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include "dezazo-rurodir/tests/support/widget_test_main.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>

namespace pomeli {
namespace {

// Counts the paint events of every widget, by object name (the timeline's viewport has none of
// its own, so it is named after its view).
class PaintCounter : public QObject {
  public:
    PaintCounter() { qApp->installEventFilter(this); }
    ~PaintCounter() override { qApp->removeEventFilter(this); }

    void set_timeline(const QWidget* viewport) { timeline_viewport_ = viewport; }
    void reset() {
        by_widget.clear();
        timeline = 0;
    }
    int total() const {
        int sum = 0;
        for (const auto& [name, count] : by_widget)
            sum += count;
        return sum;
    }
    std::string report() const {
        std::string out;
        for (const auto& [name, count] : by_widget)
            out += name + "=" + std::to_string(count) + " ";
        return out;
    }

    std::map<std::string, int> by_widget;
    int timeline = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || !watched->isWidgetType())
            return false;
        const bool in_timeline = watched == timeline_viewport_;
        if (in_timeline)
            ++timeline;
        std::string name = watched->objectName().toStdString();
        if (in_timeline)
            name = "timeline-viewport";
        else if (name.empty())
            name = watched->metaObject()->className();
        ++by_widget[name];
        return false;
    }

  private:
    const QWidget* timeline_viewport_ = nullptr;
};

// Whether a scrollbar of the window still waits to draw its thumb's fade (it stands still for
// most of a second before fading).
bool fading(const QWidget& window) {
    const auto bars = window.findChildren<ScrollbarView*>();
    return std::ranges::any_of(bars, [](const ScrollbarView* bar) { return bar->frame_due(); });
}

// Runs the event loop until a quarter second passes without a paint and no scrollbar waits to
// fade, giving up after five.
void settle(PaintCounter& counter, const QWidget& window) {
    QElapsedTimer overall;
    overall.start();
    int seen = -1;
    while (overall.elapsed() < 5000 && (seen != counter.total() || fading(window))) {
        seen = counter.total();
        QTest::qWait(250);
    }
}

void show(MainWindow& window, int width) {
    window.resize(width, 760);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.width() == width; }, 5000));
}

void wheel(QWidget* target, int notches) {
    const QPoint centre = target->rect().center();
    QWheelEvent event(centre, target->mapToGlobal(centre), QPoint(), QPoint(0, notches * 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

struct IdleCase {
    const char* name;
    std::function<void(MainWindow&)> act;
    // Whether the action must bring at least one timeline frame before the window rests.
    bool draws_timeline;
};

TEST(IdleWindow, TheDemonstrationPaintsNothingOverAnIdleSecondAfterEachChange) {
    const IdleCase cases[] = {
        {"just opened", [](MainWindow&) {}, false},
        {"scrolled up with the wheel",
         [](MainWindow& w) { wheel(w.chat_column().timeline_view().viewport(), 3); }, true},
        {"scrolled back down",
         [](MainWindow& w) { wheel(w.chat_column().timeline_view().viewport(), -3); }, true},
        {"older page loaded",
         [](MainWindow& w) {
             QTest::keyClick(&w.chat_column(), Qt::Key_PageUp, Qt::ControlModifier);
         },
         true},
        {"new message received",
         [](MainWindow& w) {
             QTest::keyClick(&w.chat_column(), Qt::Key_PageDown, Qt::ControlModifier);
         },
         true},
        {"theme changed", [](MainWindow& w) { w.set_theme(Theme::dark); }, true},
        {"resized", [](MainWindow& w) { w.resize(900, 700); }, true},
        {"settings page opened", [](MainWindow& w) { w.set_settings_open(true); }, false},
        {"settings row moved",
         [](MainWindow& w) {
             QTest::keyClick(w.findChild<QWidget*>("settings-debug"), Qt::Key_Down);
         },
         false},
        {"settings page closed", [](MainWindow& w) { w.set_settings_open(false); }, false},
    };

    PaintCounter counter;
    MainWindow window{ShellLaunch{}};
    show(window, 1120);
    ASSERT_TRUE(window.timeline());
    counter.set_timeline(window.chat_column().timeline_view().viewport());
    for (const IdleCase& c : cases) {
        SCOPED_TRACE(c.name);
        counter.reset();
        c.act(window);
        settle(counter, window);
        if (c.draws_timeline) {
            EXPECT_GT(counter.timeline, 0) << "the change was never drawn";
        }
        counter.reset();
        QTest::qWait(1000);
        EXPECT_EQ(counter.timeline, 0) << counter.report();
        EXPECT_EQ(counter.total(), 0) << counter.report();
    }
}

// A window linked to a session whose event channel the test holds, with one room sent on it.
struct LinkedWindow {
    engine::ChannelSender<engine::SessionEvent> events;
    std::unique_ptr<MainWindow> window;
};

LinkedWindow linked_window_with_a_room() {
    constexpr AccountId account = 4;
    ShellLaunch launch;
    launch.has_account = true;
    launch.account_id = account;
    auto [events_tx, events_rx] = engine::make_channel<engine::SessionEvent>(8);
    launch.link.events.emplace(std::move(events_rx));
    auto window = std::make_unique<MainWindow>(std::move(launch));
    RoomSummary room;
    room.room_id = "!a:x";
    room.account_id = account;
    room.name = "Alfa";
    room.joined_members = 2;
    EXPECT_TRUE(events_tx.try_send(engine::session_event::RoomUpdated{room}));
    return LinkedWindow{std::move(events_tx), std::move(window)};
}

// With a session the 16 ms pump runs; passes that receive nothing must not redraw.
TEST(IdleWindow, PumpPassesThatReceiveNothingPaintNothing) {
    auto linked = linked_window_with_a_room();
    MainWindow& window = *linked.window;

    PaintCounter counter;
    show(window, 1120);
    ASSERT_TRUE(window.pump_running());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !window.navigation().sidebar.rooms.empty() && window.timeline(); }, 5000));
    counter.set_timeline(window.chat_column().timeline_view().viewport());
    settle(counter, window);
    counter.reset();
    QTest::qWait(1000);
    EXPECT_EQ(counter.total(), 0) << counter.report();
}

// A pass that finds nothing to do arms no timer: the window sleeps until a worker sends, and the
// send alone wakes it.
TEST(IdleWindow, ThePumpRestsUntilAWorkerSends) {
    auto linked = linked_window_with_a_room();
    auto& events_tx = linked.events;
    MainWindow& window = *linked.window;
    show(window, 1120);
    ASSERT_TRUE(window.pump_running());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.navigation().sidebar.rooms.empty(); }, 5000));

    const auto rests = [&] { return QTest::qWaitFor([&] { return !window.pump_armed(); }, 5000); };
    ASSERT_TRUE(rests()) << "an idle pass armed the next one";
    // The desktop may still hand the window an event of its own (activation, exposure), which
    // wakes the pump once; a span with no pass at all must come soon.
    bool quiet = false;
    for (int span = 0; span < 5 && !quiet; ++span) {
        const std::uint64_t passes = window.pump_passes();
        QTest::qWait(300);
        quiet = window.pump_passes() == passes;
    }
    EXPECT_TRUE(quiet) << "the resting pump kept running";
    EXPECT_FALSE(window.pump_armed());

    ASSERT_TRUE(events_tx.try_send(engine::session_event::SyncState{engine::SyncState::connected}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.status_label() == "connesso"; }, 5000))
        << "the send did not wake the window";
    EXPECT_TRUE(rests()) << "the pump kept its pace once the news was taken";
    // The user's input wakes it too: what the views ask for goes out on the next pass.
    const std::uint64_t before_click = window.pump_passes();
    QTest::mouseClick(&window, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.pump_passes() > before_click; }, 5000));
}

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::testwidgets::run_widget_tests(argc, argv);
}
