// From sign-in to the room list: a fresh client logs in to the fixture homeserver, which runs in
// a process of its own on loopback with an account of N rooms, and the sync supervisor syncs
// until the window would show the first 20 rooms (`first20_ms`) and every room (`all_ms`).
// `client_ms` is the CPU time this process spent meanwhile, the time not spent waiting for the
// server; `rss_mib` is this process's resident memory once every room is listed.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "zidaru-zozado/src/sync/sync_supervisor.hpp"
#include "zidaru-zozado/src/worker/session_state.hpp"
#include "zidaru-zozado/src/worker/until_stopped.hpp"

#include "bench/support/server_process.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using namespace pomeli;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using benchserver::cpu_ms;
using benchserver::ServerProcess;

double rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Rings the loop the supervisor runs on when an event reaches the window's end, as the window's
// own alarm rings its loop: the events come from a thread of their own, not from that loop.
class LoopAlarm : public engine::WakeTarget {
  public:
    explicit LoopAlarm(boost::asio::io_context& io) : io_(io) {}
    void wake() override {
        boost::asio::post(io_, [] {});
    }

  private:
    boost::asio::io_context& io_;
};

void BM_FirstSync(benchmark::State& state) {
    const auto rooms = static_cast<std::size_t>(state.range(0));
    testing::TempDir server_dir;
    ServerProcess server(rooms, server_dir.path());
    auto http = mx::HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
    if (!http) {
        state.SkipWithError("no HTTP client");
        return;
    }
    double first20_total = 0, all_total = 0, client_total = 0, rss = 0, summarized_total = 0;
    for (auto _ : state) {
        testing::TempDir dir;
        boost::asio::io_context io{1};
        boost::asio::thread_pool pool{2};
        const auto started = Clock::now();
        const double cpu_started = cpu_ms();

        mx::ClientBuilder builder;
        builder.homeserver(*mx::parse_url(server.base_url() + "/"))
            .http_client(*http)
            .sqlite_stores(dir.path(), mx::SecretBuffer::copy_of(std::string_view("secret")))
            .blocking_executor(pool.get_executor());
        auto client = testing::run_awaitable(io, builder.build());
        const auto password = mx::SecretBuffer::copy_of(std::string_view("password"));
        if (!client || !testing::run_awaitable(
                           io, (*client)->login_password(*mx::UserId::parse("@alice:localhost"),
                                                         password, "bench"))) {
            state.SkipWithError("sign-in failed");
            return;
        }
        engine::SessionState session = engine::new_session_state(engine::AccountSession{}, 1);
        session.account.client = *client;
        auto [events, window] = engine::make_channel<engine::SessionEvent>(64);
        engine::WorkerFlag stop;
        bool ended = false;
        boost::asio::co_spawn(
            io, engine::until_stopped(stop, engine::run_sync_supervisor(session, events, stop)),
            [&](std::exception_ptr, auto) { ended = true; });

        std::set<std::string> listed;
        std::optional<Clock::time_point> first20;
        const auto alarm = std::make_shared<LoopAlarm>(io);
        io.restart();
        const bool all = testing::run_until(
            io,
            [&] {
                do
                    while (auto event = window.try_recv())
                        if (auto* e = std::get_if<engine::session_event::RoomUpdated>(&*event))
                            listed.insert(e->summary.room_id);
                while (window.try_park(engine::Waker(alarm)) == engine::ParkOutcome::queued);
                if (!first20 && listed.size() >= std::min<std::size_t>(20, rooms))
                    first20 = Clock::now();
                return listed.size() >= rooms;
            },
            Clock::now() + 120s);
        const auto done = Clock::now();
        const double cpu_done = cpu_ms();
        if (!all) {
            state.SkipWithError("not every room was listed");
            return;
        }
        first20_total += std::chrono::duration<double, std::milli>(*first20 - started).count();
        all_total += std::chrono::duration<double, std::milli>(done - started).count();
        client_total += cpu_done - cpu_started;
        rss = std::max(rss, rss_mib());
        summarized_total += static_cast<double>(session.summarized_rooms);

        stop.set();
        io.restart();
        testing::run_until(
            io, [&] { return ended; }, Clock::now() + 5s);
        session.account.release_client();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["first20_ms"] = first20_total / n;
    state.counters["all_ms"] = all_total / n;
    state.counters["client_ms"] = client_total / n;
    state.counters["rss_mib"] = rss;
    // Room records built until the whole list was known: about one per room when each answer's
    // pass takes only the rooms it changed.
    state.counters["summarized"] = summarized_total / n;
}

BENCHMARK(BM_FirstSync)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
