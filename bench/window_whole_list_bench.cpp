// A large account's whole room list reaching the window: a profile signed in to the fixture
// homeserver, which runs in a process of its own with an account of N rooms, is restored in a
// window on the offscreen platform, and the window's pump runs until its room list model holds
// every room. The second argument is 0 for the fixture's plain rooms, which the list keeps but
// hides as empty, and 1 for rooms holding a message each, every one a row.
//
// all_ms runs from the restore's start to that moment; ui_cpu_ms is the CPU time the window's
// thread spent meanwhile (the model, the pump, the drawing), client_cpu_ms that of every thread
// of this process (the worker's sync too); rss_mib is this process's resident memory then. Run
// each size in a process of its own (--benchmark_filter) so one size's memory is not the
// other's.
#include "bench/support/server_process.hpp"
#include "bench/support/thread_cpu.hpp"
#include "bench/support/widget_bench.hpp"
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/tests/support/restored_launch.hpp"
#include "zidaru-zozado/src/session/start_session.hpp"
#include "zidaru-zozado/src/worker/restore_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"
#include "zidaru-zozado/tests/support/engine_runtime.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "testing/temp_dir.hpp"

#include <QCoreApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace pomeli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr AccountId account = 5;

// Signs the fixture process's account in on a profile under `root`, protected by the test
// passphrase, as a finished sign-in leaves it.
bool sign_in(const benchserver::ServerProcess& server, const std::filesystem::path& root) {
    engine::test::EngineRuntime engine;
    const auto& pem = server.ca_pem();
    auto [link, params] =
        engine::backend_launch_state(root, engine::TrustRoot(pem.begin(), pem.end()), nullptr);
    auto result = engine.start(engine::start_account_session(std::move(params), engine.runtime()));
    engine::test::ViewSide view(engine, std::move(link));
    if (!view.next_event())
        return false;
    const bool sent = view.send(engine::signin_request::SignInWithPassphrase{
        server.base_url(), "@alice:localhost",
        mx::SecretBuffer::copy_of(std::string_view("password")),
        mx::SecretBuffer::copy_of(engine::test::local_passphrase)});
    const bool signed_in =
        sent && engine.pump_until([&] { return result->has_value(); }) && **result;
    result->reset();
    return signed_in;
}

void BM_WindowWholeList(benchmark::State& state) {
    const auto rooms = static_cast<std::size_t>(state.range(0));
    testing::TempDir server_dir;
    benchserver::ServerProcess server(rooms, server_dir.path(),
                                      static_cast<std::size_t>(state.range(1)));
    const auto ca_file = server_dir.path() / "ca.pem";
    const int ui_thread = static_cast<int>(getpid());
    double all_total = 0, ui_total = 0, client_total = 0, rss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        testing::TempDir dir;
        const auto root = dir.path() / "profile";
        if (!sign_in(server, root)) {
            state.SkipWithError("sign-in failed");
            return;
        }
        state.ResumeTiming();
        const auto started = Clock::now();
        const double cpu_started = benchserver::cpu_ms();
        const std::uint64_t ui_started = benchserver::thread_cpu_ns(ui_thread);
        auto restored = testwidgets::restored_launch(root, ca_file, account);
        if (!restored) {
            state.SkipWithError("the worker did not start");
            return;
        }
        auto handle = std::move(restored->handle);
        auto window = std::make_unique<MainWindow>(std::move(restored->launch));
        window->resize(1120, 760);
        window->show();
        const auto listed = [&] { return window->shell().nav.sidebar.rooms.size() >= rooms; };
        const auto deadline = Clock::now() + 300s;
        while (Clock::now() < deadline && !listed())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const auto done = Clock::now();
        const std::uint64_t ui_done = benchserver::thread_cpu_ns(ui_thread);
        const double cpu_done = benchserver::cpu_ms();
        if (!listed()) {
            state.SkipWithError("not every room reached the window");
            return;
        }
        all_total += std::chrono::duration<double, std::milli>(done - started).count();
        ui_total += static_cast<double>(ui_done - ui_started) / 1e6;
        client_total += cpu_done - cpu_started;
        rss = std::max(rss, benchwidgets::resident_mib());
        state.PauseTiming();
        window.reset();
        (void)engine::stop_worker(std::move(handle));
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["all_ms"] = all_total / n;
    state.counters["ui_cpu_ms"] = ui_total / n;
    state.counters["client_cpu_ms"] = client_total / n;
    state.counters["rss_mib"] = rss;
}
BENCHMARK(BM_WindowWholeList)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::benchwidgets::run_widget_benchmarks(argc, argv);
}
