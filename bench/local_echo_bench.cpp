// Cost of applying outbox updates to a room's local echoes as the list grows: every update
// scans the list from the front, and the pump applies them on the UI thread.
#include "matrix-domain/src/timeline.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace pomeli::domain;

const RoomKey room{"!bench:example.org", 1};

LocalEchoList list_of(std::int64_t echoes) {
    LocalEchoList list{room, {}};
    for (std::int64_t i = 0; i < echoes; ++i)
        apply_outbox_update(list, room,
                            outbox_update::Queued{"txn" + std::to_string(i), "messaggio"});
    return list;
}

// One message's whole life at the end of a list of N older echoes: queued, failed, retried,
// sent with its event ID.
void BM_MessageLifeBehindOlderEchoes(benchmark::State& state) {
    const LocalEchoList base = list_of(state.range(0));
    std::uint64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        LocalEchoList list = base;
        const std::string txn = "new" + std::to_string(n++);
        state.ResumeTiming();
        apply_outbox_update(list, room, outbox_update::Queued{txn, "ciao"});
        apply_outbox_update(list, room, outbox_update::Failed{txn});
        apply_outbox_update(list, room, outbox_update::Retried{txn});
        benchmark::DoNotOptimize(
            apply_outbox_update(list, room, outbox_update::Sent{txn, "$event" + txn}));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MessageLifeBehindOlderEchoes)->RangeMultiplier(8)->Range(8, 4096)->Complexity();

} // namespace
