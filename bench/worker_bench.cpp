// Worker start and stop latency: from spawn_worker to the session's first event on the UI
// side, and from stop_worker's call to its return (the thread joined, the exited flag set).
#include "zidaru-zozado/src/worker/until_stopped.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <thread>

namespace pomeli::engine {
namespace {

// Reports the start, then waits for the stop like a running session does.
asio::awaitable<SessionExitCode> bench_session(SessionInputs in) {
    // Tried again while busy: the UI spinning on the other end holds the lock now and then.
    SessionEvent report = session_event::SyncState{SyncState::connecting};
    for (;;) {
        auto sent = in.events.try_send(std::move(report));
        if (sent || sent.error().reason != TrySendReason::busy)
            break;
        report = std::move(sent.error().message);
    }
    asio::steady_timer endless(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice.
    auto supervisor = until_stopped(in.stop, endless.async_wait(asio::use_awaitable));
    auto stopped = co_await std::move(supervisor);
    (void)stopped;
    co_return SessionExitCode::clean;
}

struct BenchKind {
    static constexpr SessionKind kind = SessionKind::restore;
    struct StartParams {};
    static asio::awaitable<SessionExitCode> session_main(StartParams, SessionInputs in,
                                                         WorkerRuntime&) {
        return bench_session(std::move(in));
    }
};

SpawnedWorker spawn_ready() {
    auto spawned = spawn_worker<BenchKind>({});
    if (!spawned)
        std::abort();
    while (!spawned->events.try_recv())
        std::this_thread::yield();
    return std::move(*spawned);
}

void BM_SpawnToReady(benchmark::State& state) {
    for (auto _ : state) {
        auto worker = spawn_ready();
        state.PauseTiming();
        benchmark::DoNotOptimize(stop_worker(std::move(worker.handle)));
        state.ResumeTiming();
    }
}
// Each round also stops its worker (untimed, up to one 25 ms stop check), so the rounds are
// counted rather than left to the timed total.
BENCHMARK(BM_SpawnToReady)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

void BM_StopToExited(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto worker = spawn_ready();
        const WorkerFlag exited = worker.handle.exited;
        state.ResumeTiming();
        benchmark::DoNotOptimize(stop_worker(std::move(worker.handle)));
        if (!exited.is_set())
            state.SkipWithError("exited flag not set after stop_worker");
    }
}
BENCHMARK(BM_StopToExited)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

} // namespace
} // namespace pomeli::engine
