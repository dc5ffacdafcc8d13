// Opening a room whose 10000 messages are all in the event cache, to its first painted frame.
// Set up once: the room on the fixture homeserver (a process of its own), and a client that paged
// all of it into its event cache on SQLite stores. Each run starts a fresh client on those stores
// (its session and rooms read back, the event cache not yet in memory), then times what the
// program does when the room is opened: the window's request, the engine's page loader, the
// window taking the answer into its timeline state, and the view's layout and paint.
// `engine_ms` is the loader's share, `window_ms` the state's and the paint's. The loader must not
// need the server: a run that opened a connection fails.
#include "dezazo-rurodir/src/theme/palette.hpp"
#include "dezazo-rurodir/src/timeline/live_history.hpp"
#include "dezazo-rurodir/src/timeline/timeline_state.hpp"
#include "dezazo-rurodir/src/timeline/timeline_view.hpp"
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"
#include "matrix-client/src/timeline/timeline.hpp"
#include "zidaru-zozado/src/sync/live_history.hpp"

#include "bench/support/fixture_client.hpp"
#include "bench/support/server_process.hpp"
#include "bench/support/widget_bench.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace pomeli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int history_messages = 10000;
constexpr domain::AccountId account = 1;
constexpr int width = 800;
constexpr int height = 696; // the chat column of a 1120x760 window below its header

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Pages the whole room into the event cache of a client on the stores in `dir`; false when the
// room did not arrive or its start was not reached.
bool cache_whole_room(boost::asio::io_context& io, boost::asio::thread_pool& pool,
                      std::shared_ptr<mx::HttpClient> http, const std::string& url,
                      const std::filesystem::path& dir, const std::string& room_id) {
    auto client = benchserver::signed_in(io, pool, std::move(http), url, dir);
    if (!client || !client->subscribe_event_cache())
        return false;
    auto connection = mx::SlidingSyncConnection::open(client, 0ms, 5s);
    if (!connection)
        return false;
    (*connection)->subscribe(room_id);
    for (int round = 0; round < 5 && !client->rooms()->room(room_id); ++round)
        testing::run_awaitable(io, (*connection)->sync_once());
    auto room = client->rooms()->room(room_id);
    if (!room)
        return false;
    auto timeline = room->live_timeline();
    auto paged = testing::run_awaitable(
        io, timeline->paginate_backwards(2 * static_cast<std::size_t>(history_messages)),
        std::chrono::seconds(300));
    const bool whole = paged && paged->start_reached &&
                       client->event_cache()->stored_event_count(room_id).value_or(0) >=
                           static_cast<std::size_t>(history_messages);
    connection->reset();
    client->shut_down();
    return whole;
}

void paint_frame(TimelineView& view, QImage& target) {
    QPainter painter(&target);
    view.viewport()->render(&painter);
}

void BM_OpenCachedRoom10000(benchmark::State& state) {
    testing::TempDir server_dir;
    benchserver::ServerProcess server(1, server_dir.path());
    auto trusting = [&] { return mx::HttpClientBuilder().trust_root_pem(server.ca_pem()).build(); };
    auto http = trusting();
    if (!http) {
        state.SkipWithError("no HTTP client");
        return;
    }
    boost::asio::io_context io{1};
    boost::asio::thread_pool pool{2};
    std::string room_id;
    {
        testing::TempDir dir;
        auto maker = benchserver::signed_in(io, pool, *http, server.base_url(), dir.path());
        room_id = maker ? benchserver::make_history(io, *maker, history_messages) : "";
        if (maker)
            maker->shut_down();
    }
    testing::TempDir stores;
    if (room_id.empty() ||
        !cache_whole_room(io, pool, *http, server.base_url(), stores.path(), room_id)) {
        state.SkipWithError("the cached history could not be made");
        return;
    }

    QImage target(width, height, QImage::Format_ARGB32_Premultiplied);
    double engine_total = 0, window_total = 0;
    std::size_t painted = 0;
    for (auto _ : state) {
        // A transport of its own, so any connection the loader opens shows in its counts.
        auto watched = trusting();
        auto client = watched ? benchserver::client_on_stores(io, pool, *watched, server.base_url(),
                                                              stores.path())
                              : nullptr;
        if (!client || !client->session() || !client->subscribe_event_cache()) {
            state.SkipWithError("the client could not be restored");
            return;
        }
        engine::TimelineCache timelines;
        LiveHistory history;

        const auto opened = Clock::now();
        RoomHistory empty;
        empty.room = domain::RoomKey{room_id, account};
        auto room_state =
            std::make_shared<TimelineState>(new_timeline_state(std::move(empty), true));
        auto request = live_history_select_room(history, domain::RoomKey{room_id, account});
        const auto asked = Clock::now();
        auto page =
            testing::run_awaitable(io, engine::load_history_page(request->ticket, request->anchor,
                                                                 *client, timelines, account));
        const auto answered = Clock::now();
        engine::LiveHistoryUpdate update{request->ticket, std::nullopt};
        if (page)
            update.page = std::move(*page);
        auto rows = apply_live_history_update(history, update);
        if (rows)
            timeline_apply_page(*room_state, *rows);
        TimelineView view;
        view.resize(width, height);
        // A hidden widget gets its resize at show time; the viewport needs its size now.
        view.viewport()->resize(width, height);
        view.render(room_state, default_palette());
        paint_frame(view, target);
        benchmark::DoNotOptimize(target.bits());
        const auto painted_at = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(painted_at - opened).count());

        if (!rows || rows->empty()) {
            state.SkipWithError("the loader gave no rows");
            return;
        }
        if ((*watched)->connection_stats(io).opened != 0) {
            state.SkipWithError("the loader asked the server although the room is cached");
            return;
        }
        engine_total += ms_between(asked, answered);
        window_total += ms_between(opened, asked) + ms_between(answered, painted_at);
        painted = view.painted_rows().size();
        client->shut_down();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["rows_painted"] = static_cast<double>(painted);
    state.counters["engine_ms"] = engine_total / n;
    state.counters["window_ms"] = window_total / n;
}
BENCHMARK(BM_OpenCachedRoom10000)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::benchwidgets::run_widget_benchmarks(argc, argv);
}
