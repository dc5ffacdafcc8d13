// Room list costs: applying a pump pass of room updates to a large list, and painting one
// frame of the room list column, without and with every room's avatar ready.
#include "bench/support/widget_bench.hpp"
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"

#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace pomeli;

RoomSummary bench_room(std::size_t i, std::uint64_t unread) {
    RoomSummary s;
    s.room_id = "!room-" + std::to_string(i) + ":bench.invalid";
    s.account_id = 1;
    s.name = "Stanza " + std::to_string((i * 7919) % 1000);
    s.joined_members = 5;
    s.unread_count = unread;
    s.preview = "Anteprima del messaggio " + std::to_string(i);
    if (i % 10 == 0)
        s.tags = {"u.lavoro"};
    return s;
}

Sidebar thousand_rooms() {
    Sidebar sidebar = new_sidebar(1);
    for (std::size_t i = 0; i < 1000; ++i)
        apply_room_updated(sidebar, bench_room(i, 0));
    std::vector<RoomKey> order;
    for (std::size_t i = 0; i < 1000; ++i)
        order.push_back(RoomKey{"!room-" + std::to_string(999 - i) + ":bench.invalid", 1});
    set_manual_order(sidebar, order);
    return sidebar;
}

// One pump pass: 64 changed summaries (new unread counts) applied one by one.
void BM_Apply64UpdatesTo1000Rooms(benchmark::State& state) {
    const Sidebar base = thousand_rooms();
    std::uint64_t round = 1;
    for (auto _ : state) {
        state.PauseTiming();
        Sidebar sidebar = base;
        std::vector<engine::SessionEvent> pass;
        for (std::size_t i = 0; i < 64; ++i)
            pass.push_back(engine::session_event::RoomUpdated{bench_room(i * 15, round)});
        state.ResumeTiming();
        for (const auto& event : pass)
            apply_room_update(sidebar, event);
        benchmark::DoNotOptimize(sidebar.visible.data());
        ++round;
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_Apply64UpdatesTo1000Rooms)->Unit(benchmark::kMicrosecond);

// One frame of the room list column at the window's initial size: draw the state into the
// widgets, then paint them.
void BM_RoomListPaintOneFrame(benchmark::State& state) {
    Shell shell;
    shell.nav = new_account_navigation(1);
    shell.nav.sidebar = thousand_rooms();
    MainWindow window(std::move(shell));
    window.resize(1120, 760);
    window.render();
    QImage image(window.room_list().size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        window.room_list().render();
        QPainter painter(&image);
        static_cast<QWidget&>(window.room_list()).render(&painter);
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_RoomListPaintOneFrame)->Unit(benchmark::kMicrosecond);

// The room list's first frame when every one of 1000 rooms has its 96 x 96 avatar ready: the
// rows are drawn from the state (each looks its picture up) and painted with the pictures.
void BM_RoomListThousandAvatars(benchmark::State& state) {
    Shell shell;
    shell.nav = new_account_navigation(1);
    shell.nav.sidebar = thousand_rooms();
    std::size_t n = 0;
    for (RoomEntry& entry : shell.nav.sidebar.rooms) {
        std::string uri = "mxc://bench.invalid/avatar" + std::to_string(n++);
        std::vector<std::uint8_t> rgba(96 * 96 * 4);
        for (std::size_t i = 0; i < rgba.size(); ++i)
            rgba[i] = static_cast<std::uint8_t>((i * 31 + uri.size()) & 0xff);
        shell.avatars.ready[uri] = rgba_picture(96, 96, std::move(rgba));
        entry.summary.avatar_url = std::move(uri);
    }
    MainWindow window(std::move(shell));
    window.resize(1120, 760);
    QImage image(window.room_list().size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        window.room_list().render();
        QPainter painter(&image);
        static_cast<QWidget&>(window.room_list()).render(&painter);
        benchmark::DoNotOptimize(image.bits());
    }
}
BENCHMARK(BM_RoomListThousandAvatars)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    return pomeli::benchwidgets::run_widget_benchmarks(argc, argv);
}
