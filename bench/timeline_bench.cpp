// Cost of the timeline model on the demonstration's large history: building the state the
// chat column opens a room with, and the row operations that run on the UI thread while it
// is open (an older page with its anchor, an echo merge, cache pruning).
#include "dezazo-rurodir/src/room_list/demo_rooms.hpp"
#include "dezazo-rurodir/src/timeline/demo_history.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

namespace {

using namespace pomeli;

const domain::RoomKey room{"!offline-demo-1:" + std::string(demo_server), 0};

// Fixture rows plus the timeline state around them: what opening a demonstration room costs.
void BM_BuildDemoTimelineState(benchmark::State& state) {
    const auto events = static_cast<std::size_t>(state.range(0));
    std::optional<TimelineState> timeline;
    for (auto _ : state) {
        state.PauseTiming();
        timeline.reset(); // dropping the previous state is not part of building one
        state.ResumeTiming();
        timeline.emplace(new_timeline_state(demo_room_history(room, events), false));
        benchmark::DoNotOptimize(timeline->list.item_count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildDemoTimelineState)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The state alone, from rows already built.
void BM_TimelineStateFromRows(benchmark::State& state) {
    const RoomHistory history = demo_room_history(room, static_cast<std::size_t>(state.range(0)));
    std::optional<TimelineState> timeline;
    for (auto _ : state) {
        state.PauseTiming();
        timeline.reset();
        RoomHistory copy = history;
        state.ResumeTiming();
        timeline.emplace(new_timeline_state(std::move(copy), false));
        benchmark::DoNotOptimize(timeline->list.item_count());
    }
}
BENCHMARK(BM_TimelineStateFromRows)->Arg(10000)->Unit(benchmark::kMillisecond);

std::vector<engine::HistoryRow> older_page(std::size_t count) {
    std::vector<engine::HistoryRow> page;
    for (std::size_t i = 0; i < count; ++i) {
        engine::HistoryRow row;
        row.event_id = "$older" + std::to_string(i);
        row.text = "Una pagina più vecchia";
        row.sender.user_id = "@anna:example.org";
        row.timestamp_ms = i;
        page.push_back(std::move(row));
    }
    return page;
}

// One older page of 25 events arriving while the view is anchored in the middle.
void BM_OlderPageWithAnchor(benchmark::State& state) {
    const auto page = older_page(25);
    std::optional<TimelineState> timeline;
    for (auto _ : state) {
        state.PauseTiming();
        timeline.reset();
        timeline.emplace(new_timeline_state(demo_room_history(room, 10000), false));
        timeline->list.scroll_to(5000, 12.0f);
        state.ResumeTiming();
        timeline_apply_page(*timeline, page);
        benchmark::DoNotOptimize(timeline->list.logical_scroll_top());
    }
}
BENCHMARK(BM_OlderPageWithAnchor)->Unit(benchmark::kMillisecond);

// The pump's merge after an outbox report: three echoes over 10000 rows.
void BM_MergeEchoes(benchmark::State& state) {
    std::vector<domain::LocalEcho> echoes;
    for (int i = 0; i < 3; ++i) {
        domain::LocalEcho echo;
        echo.key_id = "txn" + std::to_string(i);
        echo.key_room = room;
        echo.body = "ciao";
        echo.transaction_id = echo.key_id;
        echoes.push_back(echo);
    }
    std::optional<TimelineState> timeline;
    for (auto _ : state) {
        state.PauseTiming();
        timeline.reset();
        timeline.emplace(new_timeline_state(demo_room_history(room, 10000), false));
        timeline_merge_echoes(*timeline, echoes, true);
        timeline->list.scroll_to(5000, 0.0f);
        state.ResumeTiming();
        timeline_merge_echoes(*timeline, echoes, false);
        benchmark::DoNotOptimize(timeline->list.logical_scroll_top());
    }
}
BENCHMARK(BM_MergeEchoes)->Unit(benchmark::kMillisecond);

void BM_PruneRowCaches(benchmark::State& state) {
    auto timeline = new_timeline_state(demo_room_history(room, 10000), false);
    for (std::size_t i = 0; i < 40; ++i)
        row_link_instances(timeline.link_instances, timeline.history.rows[i].identity,
                           timeline.history.rows[i].text);
    for (auto _ : state) {
        prune_row_caches(timeline);
        benchmark::DoNotOptimize(timeline.link_instances.size());
    }
}
BENCHMARK(BM_PruneRowCaches)->Unit(benchmark::kMillisecond);

// Switching the status-event filter off in a 10000-row room where every fifth row is one:
// 2000 rows come back to their places by time.
void BM_RestoreStatusRows(benchmark::State& state) {
    std::optional<TimelineState> timeline;
    for (auto _ : state) {
        state.PauseTiming();
        timeline.reset();
        RoomHistory history = demo_room_history(room, 10000);
        for (std::size_t i = 0; i < history.rows.size(); i += 5)
            history.rows[i].status_event = true;
        timeline.emplace(new_timeline_state(std::move(history), false));
        timeline_refilter_status(*timeline, true);
        state.ResumeTiming();
        timeline_refilter_status(*timeline, false);
        benchmark::DoNotOptimize(timeline->history.rows.size());
    }
}
BENCHMARK(BM_RestoreStatusRows)->Unit(benchmark::kMillisecond);

} // namespace
