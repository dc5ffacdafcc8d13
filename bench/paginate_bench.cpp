// Back-paginating a room's history: a fresh client subscribed to a room of 1100 messages on the
// fixture homeserver (a process of its own on loopback) pages back 1000 events into its event
// cache. `client_ms` is the CPU time this process spent on it (reading the answers, storing the
// chunks, building the timeline's items), not the time it waited for the server.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include "bench/support/fixture_client.hpp"
#include "bench/support/server_process.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <string>

namespace {

using namespace pomeli;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 100 more than are paged back, so that the request is met before the start of the room cuts it
// short.
constexpr int history_messages = 1100;
constexpr std::size_t paginated_events = 1000;

void BM_Paginate1000(benchmark::State& state) {
    testing::TempDir server_dir;
    benchserver::ServerProcess server(1, server_dir.path());
    auto http = mx::HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
    if (!http) {
        state.SkipWithError("no HTTP client");
        return;
    }
    boost::asio::io_context io{1};
    boost::asio::thread_pool pool{2};
    std::string room_id;
    {
        // The maker's stores are dropped with this block; only the room ID and the history on the
        // server are used afterwards.
        testing::TempDir dir;
        auto maker = benchserver::signed_in(io, pool, *http, server.base_url(), dir.path());
        room_id = maker ? benchserver::make_history(io, *maker, history_messages) : "";
        if (maker)
            maker->shut_down();
    }
    // An empty ID stands for either failure: the maker could not sign in, or it made no history.
    if (room_id.empty()) {
        state.SkipWithError("the history could not be made");
        return;
    }

    double client_total = 0, wall_total = 0, events_total = 0;
    for (auto _ : state) {
        // New stores for each iteration, so that no run finds events cached by the one before.
        testing::TempDir dir;
        auto client = benchserver::signed_in(io, pool, *http, server.base_url(), dir.path());
        if (!client || !client->subscribe_event_cache()) {
            state.SkipWithError("sign-in failed");
            return;
        }
        auto connection = mx::SlidingSyncConnection::open(client, 0ms, 5s);
        if (!connection) {
            state.SkipWithError("no sync connection");
            return;
        }
        (*connection)->subscribe(room_id);
        // The room is looked up before each sync, so the loop ends as soon as it arrives and gives
        // up after five rounds.
        for (int round = 0; round < 5 && !client->rooms()->room(room_id); ++round)
            testing::run_awaitable(io, (*connection)->sync_once());
        auto room = client->rooms()->room(room_id);
        if (!room) {
            state.SkipWithError("the room did not arrive");
            return;
        }
        auto timeline = room->live_timeline();

        // Sign-in and sync are finished by now, so these clocks cover the pagination alone. The
        // benchmark's own time covers the whole iteration.
        const auto started = Clock::now();
        const double cpu_started = benchserver::cpu_ms();
        auto outcome = testing::run_awaitable(io, timeline->paginate_backwards(paginated_events));
        const double cpu_done = benchserver::cpu_ms();
        const auto done = Clock::now();
        // A short page would mean less work and a flattering average, so it fails the run. More
        // than 1000 events is accepted, which is why the real count is summed below.
        if (!outcome || outcome->events < paginated_events) {
            state.SkipWithError("the pagination fell short");
            return;
        }
        client_total += cpu_done - cpu_started;
        wall_total += std::chrono::duration<double, std::milli>(done - started).count();
        events_total += static_cast<double>(outcome->events);
        // The arrow reaches the smart pointer inside the result, so this lets go of the connection
        // before the client it was opened on is shut down.
        connection->reset();
        client->shut_down();
    }
    // Averages per iteration: 400 ms of CPU time over 5 iterations is reported as 80. Failures
    // return earlier, so partial totals never get here.
    const auto n = static_cast<double>(state.iterations());
    state.counters["client_ms"] = client_total / n;
    state.counters["wall_ms"] = wall_total / n;
    state.counters["events"] = events_total / n;
}

// Real time, since the server works in another process and waiting for it uses no CPU time here.
BENCHMARK(BM_Paginate1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
