// Touring the demonstration's 300 rooms with the down arrow in the room list, as a user holding
// the key would: the resident memory after the tour against the memory with the first room
// open. The argument is the number of fixture messages per room.
#include "bench/support/widget_bench.hpp"
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/theme/palette.hpp"

#include <QApplication>
#include <QKeyEvent>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <string>

namespace {

using namespace pomeli;

// Runs what the window would run before the next key: the queued redraw, then its paints.
void settle() {
    QApplication::processEvents();
    QApplication::processEvents();
}

void press_down(QWidget* target) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

void BM_DemoRoomsTour(benchmark::State& state) {
    // The demonstration reads its history size from the environment when a room opens.
    const std::string events = std::to_string(state.range(0));
    setenv("DEZAZO_RURODIR_DEMO_EVENTS", events.c_str(), 1);
    double first = 0.0;
    double after = 0.0;
    std::size_t opened = 0;
    for (auto _ : state) {
        // What an earlier run freed is handed back first, so it cannot hide this run's growth.
        malloc_trim(0);
        MainWindow window{ShellLaunch{}};
        window.resize(1120, 760);
        window.show();
        settle();
        window.room_list().focus_rooms();
        QWidget* rooms = window.findChild<QWidget*>("rooms");
        if (rooms == nullptr) {
            state.SkipWithError("no room list");
            return;
        }
        first = benchwidgets::resident_mib();
        opened = 1;
        RoomKey open = window.navigation().open_room;
        for (std::size_t k = 1; k < window.navigation().sidebar.rooms.size(); ++k) {
            press_down(rooms);
            settle();
            if (window.navigation().open_room != open) {
                open = window.navigation().open_room;
                ++opened;
            }
        }
        after = benchwidgets::resident_mib();
    }
    unsetenv("DEZAZO_RURODIR_DEMO_EVENTS");
    state.counters["rooms"] = static_cast<double>(opened);
    state.counters["rss_first_mib"] = first;
    state.counters["rss_after_mib"] = after;
    state.counters["rss_growth"] = after / first;
}
BENCHMARK(BM_DemoRoomsTour)->Arg(2000)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    return pomeli::benchwidgets::run_widget_benchmarks(argc, argv);
}
