// Opening an account's four stores under its secret: the key derivation (one, on the blocking
// pool) against everything else the opening does (inspecting the files, connections, pragmas,
// the meta check).
#include "matrix-client/src/store/store_set.hpp"

#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <string_view>

namespace {

using pomeli::mx::SecretBuffer;

void BM_OpenFourStores(benchmark::State& state) {
    pomeli::testing::TempDir temp;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{4};
    const auto secret = SecretBuffer::copy_of(std::string_view("correct horse battery staple"));
    auto open = [&] {
        return pomeli::testing::run_awaitable(
            io, pomeli::mx::open_store_set(temp.path(), secret, pool.get_executor()));
    };
    if (!open()) {
        state.SkipWithError("the stores could not be made");
        return;
    }

    double kdf_ms = 0;
    double rest_ms = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto stores = open();
        const auto total = std::chrono::steady_clock::now() - started;
        if (!stores) {
            state.SkipWithError("the stores did not open");
            break;
        }
        const std::chrono::duration<double, std::milli> kdf = stores->key_derivation_time;
        kdf_ms += kdf.count();
        rest_ms += std::chrono::duration<double, std::milli>(total).count() - kdf.count();
        // Closing (the last checkpoint of each log) is not part of opening.
        state.PauseTiming();
        stores = std::unexpected(pomeli::mx::Error());
        state.ResumeTiming();
    }
    state.counters["kdf_ms"] = benchmark::Counter(kdf_ms, benchmark::Counter::kAvgIterations);
    state.counters["rest_ms"] = benchmark::Counter(rest_ms, benchmark::Counter::kAvgIterations);
    pool.join();
}
BENCHMARK(BM_OpenFourStores)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
