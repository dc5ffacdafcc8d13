// The preference files of an account with 100 000 rooms, written (and the rail's read) on the
// window's thread whenever the user flips one room's choice or moves one space.
#include "dezazo-rurodir/src/room_list/rail_layout.hpp"
#include "dezazo-rurodir/src/settings/room_prefs.hpp"

#include "testing/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int rooms = 100000;

std::string room_id(int i) {
    return "!" + std::to_string(1000000 + i) + "abcdefghij:example.org";
}

void BM_SaveRoomPrefs100000(benchmark::State& state) {
    pomeli::RoomPrefs prefs;
    for (int i = 0; i < rooms; ++i) {
        // Ascending, as the rooms' keys are all of one length.
        const std::string key = "7|" + room_id(i);
        prefs.hide_redacted.emplace_back(key, i % 2 == 0);
        if (i % 2 == 0)
            prefs.hide_status.push_back(key);
    }
    pomeli::testing::TempDir dir;
    for (auto _ : state) {
        if (!pomeli::save_room_prefs(prefs, dir.path())) {
            state.SkipWithError("room-prefs.json could not be written");
            return;
        }
    }
}
BENCHMARK(BM_SaveRoomPrefs100000)->Unit(benchmark::kMillisecond);

// As many accounts as rooms above: the file's top level is where a linear search would show.
pomeli::RailLayouts many_layouts() {
    pomeli::RailLayouts layouts;
    for (int i = 0; i < rooms; ++i)
        layouts[static_cast<pomeli::AccountId>(i)] =
            pomeli::RailLayout{{room_id(i)}, {room_id(i + 1)}};
    return layouts;
}

void BM_SaveRailLayouts100000(benchmark::State& state) {
    const auto layouts = many_layouts();
    pomeli::testing::TempDir dir;
    for (auto _ : state) {
        if (!pomeli::save_rail_layouts(layouts, dir.path())) {
            state.SkipWithError("rail-layout.json could not be written");
            return;
        }
    }
}
BENCHMARK(BM_SaveRailLayouts100000)->Unit(benchmark::kMillisecond);

void BM_ParseRailLayouts100000(benchmark::State& state) {
    const std::string text = pomeli::serialize_rail_layouts(many_layouts());
    for (auto _ : state) {
        auto layouts = pomeli::parse_rail_layouts(text);
        if (layouts.size() != static_cast<std::size_t>(rooms)) {
            state.SkipWithError("the layouts did not all come back");
            return;
        }
        benchmark::DoNotOptimize(layouts);
    }
}
BENCHMARK(BM_ParseRailLayouts100000)->Unit(benchmark::kMillisecond);

} // namespace
