// The first message in a new encrypted room of 100 devices, from a device that has no Olm
// session with any of them yet: the room's state, the key query, one claim, 100 Olm sessions and
// encryptions, one /sendToDevice, then the Megolm event. The fixture homeserver runs on its own
// thread, so the client's share is the CPU time of the thread that sends and of its blocking pool.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/crypto/olm_account.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/send/encrypted_send.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <ctime>
#include <latch>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace mx = pomeli::mx;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int users = 10;
constexpr int devices_per_user = 10;
constexpr int one_time_keys_per_device = 8; // one claimed per run

double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The CPU time of every thread of the blocking pool, where new Olm sessions are made side by
// side: one job per thread, each held until all have started, so no thread runs two.
double pool_cpu_ms(boost::asio::thread_pool& pool, int threads) {
    std::latch started(threads);
    std::latch done(threads);
    std::atomic<double> total{0};
    for (int i = 0; i < threads; ++i)
        boost::asio::post(pool, [&] {
            started.arrive_and_wait();
            double mine = thread_cpu_ms();
            double seen = total.load();
            while (!total.compare_exchange_weak(seen, seen + mine)) {
            }
            done.count_down();
        });
    done.wait();
    return total.load();
}

boost::asio::awaitable<bool> process_crypto(mx::SlidingSyncConnection& connection) {
    co_await connection.process_crypto();
    co_return true;
}

// Devices with real Olm identity and one-time keys, put straight into the server's state: the
// benchmark is about the sender, not about 100 other clients signing in.
bool add_devices(pomeli::testing::FixtureHomeserver& server, const std::string& user) {
    bool ok = true;
    for (int d = 0; d < devices_per_user; ++d) {
        const auto device_id = "DEVICE" + std::to_string(d);
        auto account = mx::OlmAccountKeys::create();
        if (!account || !account->generate_one_time_keys(one_time_keys_per_device)) {
            ok = false;
            break;
        }
        auto keys = account->device_keys(user, device_id);
        auto one_time = account->unpublished_one_time_keys(user, device_id);
        if (!keys || !one_time) {
            ok = false;
            break;
        }
        server.with_state([&](pomeli::testing::HomeserverState& state) {
            state.accounts.at(user).devices[device_id] = {device_id, std::nullopt};
            auto& e2ee = pomeli::testing::user_data(state, user).device_keys[device_id];
            e2ee.device_keys = *keys;
            for (const auto& [id, key] : one_time->items()) {
                e2ee.one_time_keys.emplace_back(id, key);
                e2ee.one_time_algorithms.insert(id.substr(0, id.find(':')));
            }
        });
    }
    return ok;
}

void BM_FirstMessage100Devices(benchmark::State& state) {
    pomeli::testing::FixtureHomeserver server;
    boost::asio::io_context io;
    constexpr int pool_threads = 4;
    boost::asio::thread_pool blocking{pool_threads};
    auto http = mx::HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
    const auto alice = server.register_user("alice", "alice password");
    std::vector<std::string> members;
    for (int u = 0; u < users; ++u) {
        members.push_back(server.register_user("user" + std::to_string(u), "password"));
        if (!add_devices(server, members.back())) {
            state.SkipWithError("no device keys");
            return;
        }
    }

    double client_ms = 0; // the sending thread and the blocking pool
    double sender_ms = 0; // the sending thread alone
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new device of Alice's and a new room each time: nothing shared with anyone yet.
        pomeli::testing::TempDir dir;
        mx::ClientBuilder builder;
        builder.homeserver(*mx::parse_url(server.base_url() + "/"))
            .http_client(*http)
            .request_timeout(30s)
            .sqlite_stores(dir.path(), mx::SecretBuffer::copy_of(std::string_view("secret")))
            .blocking_executor(blocking.get_executor());
        auto client = pomeli::testing::run_awaitable(io, builder.build());
        if (!client ||
            !pomeli::testing::run_awaitable(
                io, (*client)->login_password(
                        *mx::UserId::parse(alice),
                        mx::SecretBuffer::copy_of(std::string_view("alice password")), "bench"))) {
            state.SkipWithError("no client");
            break;
        }
        std::string room_id;
        server.with_state([&](pomeli::testing::HomeserverState& s) {
            pomeli::testing::RoomSpec spec;
            spec.creator = alice;
            spec.invite = members;
            spec.initial_state = {{{"type", "m.room.encryption"},
                                   {"state_key", ""},
                                   {"content", {{"algorithm", "m.megolm.v1.aes-sha2"}}}}};
            room_id = *pomeli::testing::create_room(s, spec);
            for (const auto& member : members)
                (void)pomeli::testing::join_room(s, room_id, member);
        });
        auto connection = mx::SlidingSyncConnection::open(*client, 0ms, 5s);
        for (int i = 0; i < 2; ++i) {
            (void)pomeli::testing::run_awaitable(io, (*connection)->sync_once());
            pomeli::testing::run_awaitable(io, process_crypto(**connection));
        }
        const auto room = *mx::RoomId::parse(room_id);
        state.ResumeTiming();

        const auto sender_before = thread_cpu_ms();
        const auto pool_before = pool_cpu_ms(blocking, pool_threads);
        auto sent = pomeli::testing::run_awaitable(
            io, (*client)->send_event(room, "m.room.message",
                                      {{"msgtype", "m.text"}, {"body", "ciao a tutti"}},
                                      "first-" + std::to_string(run++)));
        const auto sender = thread_cpu_ms() - sender_before;
        sender_ms += sender;
        client_ms += sender + pool_cpu_ms(blocking, pool_threads) - pool_before;

        state.PauseTiming();
        if (!sent || !sent->unreached.empty())
            state.SkipWithError("the message did not reach every device");
        connection->reset();
        // Logged out, so the next run's Alice has no earlier device of hers to share with.
        (void)pomeli::testing::run_awaitable(io, (*client)->logout());
        (*client)->shut_down();
        state.ResumeTiming();
        if (!sent)
            break;
    }
    state.counters["client_ms"] = benchmark::Counter(client_ms, benchmark::Counter::kAvgIterations);
    state.counters["sender_thread_ms"] =
        benchmark::Counter(sender_ms, benchmark::Counter::kAvgIterations);
    blocking.join();
}
BENCHMARK(BM_FirstMessage100Devices)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
