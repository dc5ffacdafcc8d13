// A signed-in window left alone while the fixture homeserver, in this process, holds the sync's
// long poll with no news: how often the window's thread wakes and how much of one core the
// client uses over one idle second.
//
// ui_wakeups_per_s counts the window thread's voluntary context switches (each is one sleep
// ended by a wake-up); cpu_percent is the CPU time of every client thread (the window's, the
// worker's and its pool's, not the fixture homeserver's) as a share of one core.
#include "bench/support/thread_cpu.hpp"
#include "bench/support/widget_bench.hpp"
#include "dezazo-rurodir/src/app/main_window.hpp"
#include "dezazo-rurodir/tests/support/restored_launch.hpp"
#include "zidaru-zozado/src/worker/restore_worker.hpp"
#include "zidaru-zozado/src/worker/worker_spawn.hpp"
#include "zidaru-zozado/tests/support/profile_files.hpp"
#include "zidaru-zozado/tests/support/signin_harness.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace pomeli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr AccountId account = 5;

using benchserver::thread_cpu_ns;
using benchserver::thread_ids;

std::uint64_t voluntary_switches(int tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(status, line))
        if (line.starts_with(key))
            return std::stoull(line.substr(key.size()));
    return 0;
}

void run_event_loop(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

// A window signed in to an account of a few rooms, over a worker restored from the profile
// the harness signed in, once its sync is connected.
class IdleRig {
  public:
    IdleRig() {
        auto [link, params] = engine::backend_launch_state(h.root, h.trust_root(), nullptr);
        auto result =
            h.engine.start(engine::start_account_session(std::move(params), h.engine.runtime()));
        engine::test::ViewSide view(h.engine, std::move(link));
        if (!view.next_event() || !view.send(engine::test::passphrase_sign_in(h)) ||
            !h.engine.pump_until([&] { return result->has_value(); }))
            return;
        result->reset();
        const auto ca_file = h.temp / "ca.pem";
        testing::write_file(ca_file, h.server.ca_pem());
        h.server.with_state([&](testing::HomeserverState& state) {
            testing::AccountBuilder anna(state, h.user_id);
            const std::string bruno = anna.other_user("bruno", "Bruno");
            for (const char* name : {"Gita", "Cucina", "Lavoro"})
                anna.named_room(name, {bruno}, 3);
        });
        // Every thread there is now serves the fixture homeserver or the finished sign-in.
        not_client = thread_ids();
        not_client.erase(static_cast<int>(getpid()));

        auto restored = testwidgets::restored_launch(h.root, ca_file, account);
        if (!restored)
            return;
        handle.emplace(std::move(restored->handle));
        window = std::make_unique<MainWindow>(std::move(restored->launch));
        window->resize(1120, 760);
        window->show();
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline && !connected())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        ready = connected();
    }

    ~IdleRig() {
        window.reset();
        if (handle)
            (void)engine::stop_worker(std::move(*handle));
    }

    bool connected() const {
        return window && window->shell().active.sync_state == engine::SyncState::connected;
    }

    std::uint64_t client_cpu_ns() const {
        std::uint64_t total = 0;
        for (const int tid : thread_ids())
            if (!not_client.contains(tid))
                total += thread_cpu_ns(tid);
        return total;
    }

    engine::test::SignInHarness h;
    std::set<int> not_client;
    std::optional<engine::WorkerHandle> handle;
    std::unique_ptr<MainWindow> window;
    bool ready = false;
};

void BM_IdleSignedInSecond(benchmark::State& state) {
    IdleRig rig;
    if (!rig.ready) {
        state.SkipWithError("the window did not get connected");
        return;
    }
    // The opening frames, the first sync's follow-ups and the cache warm-up are not idleness.
    run_event_loop(3000ms);
    const int ui_thread = static_cast<int>(getpid());
    double wakeups = 0;
    double cpu_percent = 0;
    for (auto _ : state) {
        const std::uint64_t switches_before = voluntary_switches(ui_thread);
        const std::uint64_t cpu_before = rig.client_cpu_ns();
        const auto start = Clock::now();
        run_event_loop(1000ms);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        wakeups += static_cast<double>(voluntary_switches(ui_thread) - switches_before) / seconds;
        cpu_percent +=
            static_cast<double>(rig.client_cpu_ns() - cpu_before) / 1e9 / seconds * 100.0;
    }
    state.counters["ui_wakeups_per_s"] =
        benchmark::Counter(wakeups, benchmark::Counter::kAvgIterations);
    state.counters["cpu_percent"] =
        benchmark::Counter(cpu_percent, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IdleSignedInSecond)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace pomeli

int main(int argc, char** argv) {
    return pomeli::benchwidgets::run_widget_benchmarks(argc, argv);
}
