// Restoring a whole key backup of 10000 room keys on a new device: one download of every room's
// keys, each key's session data decrypted, and the sessions written to the crypto store. The
// fixture homeserver runs on its own thread, so the client's share is the CPU time of the calling
// thread and of its blocking pool.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/crypto/key_backup.hpp"
#include "matrix-client/src/crypto/megolm_handles.hpp"
#include "matrix-client/src/http/http_client.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_backup.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <latch>
#include <string>

namespace {

namespace mx = pomeli::mx;
using namespace std::chrono_literals;
using nlohmann::json;

// The product rooms * keys_per_room, 100 * 100 = 10000, sizes the backup and is also the count the
// restore must report, so a change here moves both; the benchmark's name does not follow.
constexpr int rooms = 100;
constexpr int keys_per_room = 100;
// Sizes the pool and both latches in pool_cpu_ms. The two must agree: with fewer threads than
// jobs, the jobs already started would wait forever for the rest.
constexpr int pool_threads = 4;

// The clock covers only the thread that calls it, which is why the pool's threads have to read it
// from jobs of their own. Time spent blocked adds nothing.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The CPU time of every thread of the pool: one job per thread, each held until all started.
double pool_cpu_ms(boost::asio::thread_pool& pool) {
    std::latch started(pool_threads);
    std::latch done(pool_threads);
    std::atomic<double> total{0};
    for (int i = 0; i < pool_threads; ++i)
        boost::asio::post(pool, [&] {
            // A thread blocked here cannot pick up a second job, so the four jobs land on four
            // different threads and none is counted twice.
            started.arrive_and_wait();
            const double mine = thread_cpu_ms();
            double seen = total.load();
            // A failed exchange reloads seen with the current total, so the sum is formed again
            // and no thread's share is lost.
            while (!total.compare_exchange_weak(seen, seen + mine)) {
            }
            // Counted down only after the share is added, so the total read after the wait holds
            // all four. The wait also keeps the captured locals alive while the jobs use them.
            done.count_down();
        });
    done.wait();
    return total.load();
}

// The backup as another device of the account left it, put straight into the server's state.
std::optional<std::string> fill_backup(pomeli::testing::FixtureHomeserver& server,
                                       const std::string& user,
                                       const mx::BackupDecryptionKey& key) {
    // Stays empty on success; otherwise it holds the text the benchmark reports.
    std::optional<std::string> failure;
    server.with_state([&](pomeli::testing::HomeserverState& state) {
        const auto number = pomeli::testing::create_key_backup(
            state, user, std::string(mx::backup_algorithm), {{"public_key", key.public_key()}});
        auto& version = pomeli::testing::key_backups(state, user).versions.at(number);
        // The breaks below leave only the inner loop, so the outer condition has to test failure
        // as well.
        for (int r = 0; r < rooms && !failure; ++r) {
            const auto room_id = "!bench" + std::to_string(r) + ":localhost";
            for (int k = 0; k < keys_per_room; ++k) {
                auto outbound = mx::OutboundGroupSession::create(mx::system_random);
                // An error from either earlier step is carried along into exported, so the single
                // check below covers all three, and outbound can be dereferenced after it.
                auto inbound =
                    outbound
                        ? mx::InboundGroupSession::from_session_key(outbound->session_key().view())
                        : std::unexpected(outbound.error());
                auto exported =
                    inbound ? inbound->export_at_first_index() : std::unexpected(inbound.error());
                if (!exported) {
                    failure = "no room key";
                    break;
                }
                const json plain = {{"algorithm", "m.megolm.v1.aes-sha2"},
                                    {"forwarding_curve25519_key_chain", json::array()},
                                    {"sender_claimed_keys", {{"ed25519", "sender-ed25519"}}},
                                    {"sender_key", "sender-curve25519"},
                                    {"session_key", std::string(exported->view())}};
                // Named because the encryption call gets only a pointer and a length into this
                // string.
                const auto text = plain.dump();
                auto data = mx::encrypt_for_backup(
                    key.public_key(),
                    {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
                if (!data) {
                    failure = "not encrypted";
                    break;
                }
                // Only session_data is encrypted; the index, the count and the flag sit beside it
                // as plain JSON.
                pomeli::testing::put_backup_key(version, room_id, outbound->session_id(),
                                                {{"first_message_index", 0},
                                                 {"forwarded_count", 0},
                                                 {"is_verified", false},
                                                 {"session_data", std::move(*data)}});
            }
        }
    });
    return failure;
}

// The server, its filled backup and the pool are set up once and shared by the iterations. Each
// iteration signs in a new client with the clock paused, then times the download.
void BM_RestoreBackup10000Keys(benchmark::State& state) {
    pomeli::testing::FixtureHomeserverOptions options;
    // The whole backup comes in one answer of about ten megabytes.
    options.max_body_bytes = 64 * 1024 * 1024;
    pomeli::testing::FixtureHomeserver server(options);
    boost::asio::io_context io;
    boost::asio::thread_pool blocking{pool_threads};
    auto http = mx::HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
    const auto alice = server.register_user("alice", "alice password");
    auto key = mx::BackupDecryptionKey::generate();
    if (!http || !key) {
        state.SkipWithError("no setup");
        return;
    }
    if (const auto failure = fill_backup(server, alice, *key)) {
        state.SkipWithError(failure->c_str());
        return;
    }
    // Each iteration parses its own key object from this text.
    const auto key_text = key->to_base64();

    double client_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A new device each time: none of the keys is in its store yet.
        pomeli::testing::TempDir dir;
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
        mx::ClientBuilder builder;
        builder.homeserver(*mx::parse_url(server.base_url() + "/"))
            .http_client(*http)
            .request_timeout(60s)
            .sqlite_stores(dir.path(), mx::SecretBuffer::copy_of(std::string_view("secret")))
            .blocking_executor(blocking.get_executor());
        auto client = pomeli::testing::run_awaitable(io, builder.build());
        // The order matters: client is dereferenced only once it is known to be built, and the
        // backup is enabled only after the login succeeded.
        if (!client ||
            !pomeli::testing::run_awaitable(
                io, (*client)->login_password(
                        *mx::UserId::parse(alice),
                        mx::SecretBuffer::copy_of(std::string_view("alice password")), "bench")) ||
            !pomeli::testing::run_awaitable(
                io, mx::enable_backup_with_key(
                        **client, *mx::BackupDecryptionKey::from_base64(key_text.view())))) {
            state.SkipWithError("no client");
            break;
        }
        state.ResumeTiming();

        // CPU clocks run from each thread's start and the pool outlives an iteration, so only
        // differences count: a pool at 400 ms before and 1900 ms after adds 1500.
        const auto thread_before = thread_cpu_ms();
        const auto pool_before = pool_cpu_ms(blocking);
        auto restored = pomeli::testing::run_awaitable(io, mx::download_room_keys(**client));
        client_ms += thread_cpu_ms() - thread_before + pool_cpu_ms(blocking) - pool_before;

        state.PauseTiming();
        // A partial restore also marks the run as failed, since its time would cover fewer than
        // 10000 keys.
        if (!restored || restored->stored != static_cast<std::size_t>(rooms * keys_per_room))
            state.SkipWithError("not every key was restored");
        (*client)->shut_down();
        state.ResumeTiming();
        if (!restored)
            break;
    }
    // client_ms sums over the iterations and the flag divides it by their number: 6000 ms over
    // three is shown as 2000.
    state.counters["client_ms"] = benchmark::Counter(client_ms, benchmark::Counter::kAvgIterations);
    // Must follow the last pool_cpu_ms call, which would wait forever for jobs that a joined pool
    // no longer runs.
    blocking.join();
}
// Real time is used because much of the work and waiting happens off the calling thread, whose CPU
// time would miss it.
BENCHMARK(BM_RestoreBackup10000Keys)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
