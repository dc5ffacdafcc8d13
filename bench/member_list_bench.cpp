// The room details panel of a 10000-member room: building and painting its first frame, and one
// frame of the member list scrolled by a wheel notch (counter scroll_ms).
#include "bench/support/widget_bench.hpp"
#include "dezazo-rurodir/src/panels/room_details_view.hpp"
#include "dezazo-rurodir/src/timeline/avatar_view.hpp"

#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace pomeli {
namespace {

constexpr std::size_t members = 10000;
constexpr int width = room_details_max_width;
constexpr int height = 760; // the panel of a 1120x760 window

std::vector<RoomMember> member_list() {
    std::vector<RoomMember> list;
    list.reserve(members);
    for (std::size_t i = 0; i < members; ++i)
        list.push_back(RoomMember{"@utente" + std::to_string(i) + ":example.org",
                                  "Utente  numero " + std::to_string(i), std::nullopt});
    return list;
}

RoomDetailsInfo room_info() {
    RoomDetailsInfo info;
    info.room = RoomKey{"!assemblea:example.org", 1};
    info.name = "Assemblea";
    info.count_text = member_count_text(members);
    info.topic = "Tutti i soci";
    info.encryption_text = encryption_text(1);
    info.status_button = "Nascondi messaggi di stato";
    info.redacted_button = "Mostra messaggi eliminati";
    return info;
}

void paint_frame(QWidget& view, QImage& target) {
    QPainter painter(&target);
    view.render(&painter);
}

void BM_MemberList10000(benchmark::State& bench) {
    const std::vector<RoomMember> list = member_list();
    const AvatarStore avatars = new_avatar_store();
    const MemberProfile no_profile;
    const RoomDetailsInputs inputs{.info = room_info(),
                                   .profile = &no_profile,
                                   .members = &list,
                                   .avatars = &avatars,
                                   .palette = default_palette()};
    QImage target(width, height, QImage::Format_ARGB32_Premultiplied);
    std::size_t built = 0;
    for (auto _ : bench) {
        RoomDetailsView view;
        view.resize(width, height);
        view.render(inputs);
        paint_frame(view, target);
        benchmark::DoNotOptimize(target.bits());
        built = view.member_rows().built_rows();
    }

    // One scroll frame: the list moves by a wheel notch and the panel is painted again, walking
    // down the list so most frames show rows not shown before.
    RoomDetailsView view;
    view.resize(width, height);
    view.render(inputs);
    paint_frame(view, target);
    constexpr int frames = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        view.member_rows().scroll_by(3.0f * member_row_height);
        paint_frame(view, target);
        benchmark::DoNotOptimize(target.bits());
    }
    const std::chrono::duration<double, std::milli> spent =
        std::chrono::steady_clock::now() - start;
    bench.counters["scroll_ms"] = spent.count() / frames;
    bench.counters["rows_built"] = static_cast<double>(built);
    bench.counters["resident_MiB"] = benchwidgets::resident_mib();
}
BENCHMARK(BM_MemberList10000)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::benchwidgets::run_widget_benchmarks(argc, argv);
}
