// The demonstration window left alone: how many timeline frames it paints and how much of the
// processor it uses over one idle second, once the frames of its opening have settled.
#include "bench/support/widget_bench.hpp"
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <ctime>

namespace pomeli {
namespace {

class PaintCounter : public QObject {
  public:
    int paints = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

void run_event_loop(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

double process_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_IdleWindowSecond(benchmark::State& bench) {
    auto window = open_main_window(ShellLaunch{});
    PaintCounter counter;
    window->chat_column().timeline_view().viewport()->installEventFilter(&counter);
    // The opening frames and the scrollbar's fade (about a second) are not the idle window.
    run_event_loop(2000);

    int frames = 0;
    double cpu_ms = 0.0;
    for (auto _ : bench) {
        counter.paints = 0;
        const double before = process_cpu_ms();
        run_event_loop(1000);
        cpu_ms += process_cpu_ms() - before;
        frames += counter.paints;
    }
    bench.counters["frames"] = benchmark::Counter(frames, benchmark::Counter::kAvgIterations);
    bench.counters["cpu_ms"] = benchmark::Counter(cpu_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdleWindowSecond)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::benchwidgets::run_widget_benchmarks(argc, argv);
}
