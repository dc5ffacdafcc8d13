// The timeline with 10000 demonstration events: building its state, opening the room to its
// first painted frame, one scroll step's frame, and the resident memory once it is open.
#include "bench/support/widget_bench.hpp"
#include "dezazo-rurodir/src/theme/element.hpp"
#include "dezazo-rurodir/src/timeline/demo_history.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"

#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <memory>

namespace pomeli {
namespace {

constexpr std::size_t events = 10000;
constexpr int width = 800;
constexpr int height = 696; // the chat column of a 1120x760 window below its header

domain::RoomKey demo_room() {
    return domain::RoomKey{"!offline-demo-1:offline.pomeli.invalid", 0};
}

void paint_frame(TimelineView& view, QImage& target) {
    QPainter painter(&target);
    view.viewport()->render(&painter);
}

void BM_BuildTimelineState(benchmark::State& bench) {
    for (auto _ : bench) {
        auto state = std::make_shared<TimelineState>(
            new_timeline_state(demo_room_history(demo_room(), events), false));
        benchmark::DoNotOptimize(state->history.rows.data());
    }
}
BENCHMARK(BM_BuildTimelineState)->Unit(benchmark::kMillisecond);

void BM_OpenRoomToFirstFrame(benchmark::State& bench) {
    QImage target(width, height, QImage::Format_ARGB32_Premultiplied);
    const double before = benchwidgets::resident_mib();
    double after = before;
    std::size_t painted = 0;
    for (auto _ : bench) {
        auto state = std::make_shared<TimelineState>(
            new_timeline_state(demo_room_history(demo_room(), events), false));
        TimelineView view;
        view.resize(width, height);
        // A hidden widget gets its resize at show time; the viewport needs its size now.
        view.viewport()->resize(width, height);
        view.render(state, default_palette());
        paint_frame(view, target);
        benchmark::DoNotOptimize(target.bits());
        painted = view.painted_rows().size();
        after = std::max(after, benchwidgets::resident_mib());
    }
    bench.counters["rows_painted"] = static_cast<double>(painted);
    bench.counters["resident_MiB"] = after;
    bench.counters["growth_MiB"] = after - before;
}
BENCHMARK(BM_OpenRoomToFirstFrame)->Unit(benchmark::kMillisecond);

void BM_ScrollStepFrame(benchmark::State& bench) {
    QImage target(width, height, QImage::Format_ARGB32_Premultiplied);
    auto state = std::make_shared<TimelineState>(
        new_timeline_state(demo_room_history(demo_room(), events), false));
    TimelineView view;
    view.resize(width, height);
    view.viewport()->resize(width, height);
    view.render(state, default_palette());
    paint_frame(view, target);
    // Wheel notches up through the history, so most frames lay out rows not seen before.
    int step = 0;
    for (auto _ : bench) {
        view.scroll_by(step++ % 400 < 200 ? -60.0f : 60.0f);
        paint_frame(view, target);
        benchmark::DoNotOptimize(target.bits());
    }
    bench.counters["resident_MiB"] = benchwidgets::resident_mib();
    bench.counters["rows_painted"] = static_cast<double>(view.painted_rows().size());
}
BENCHMARK(BM_ScrollStepFrame)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::benchwidgets::run_widget_benchmarks(argc, argv);
}
