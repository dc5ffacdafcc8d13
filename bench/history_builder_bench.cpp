// Building a 10000-event room history into the fixture homeserver's state, as tests and the
// pagination benchmarks do before they start: it must stay well under a second, or every test
// that needs a long history pays for it.
#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/history_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace pomeli::testing;

void BM_BuildHistory10000(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto server = std::make_unique<HomeserverState>();
        server->server_name = "localhost";
        const auto alice = server->register_user("alice", "password");
        AccountBuilder account(*server, alice);
        const auto room_id = account.named_room("Storia", {account.other_user("bob")}, 0);
        state.ResumeTiming();
        HistoryBuilder(*server, room_id, 1).fill(10000);
        benchmark::DoNotOptimize(server->data.rooms.at(room_id).events.size());
        state.PauseTiming();
        server.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BuildHistory10000)->Unit(benchmark::kMillisecond);

} // namespace
