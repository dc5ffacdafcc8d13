// Megolm in a room: decrypting a long run of events with the worker's blocking pool (the Ed25519
// check of each message is what costs), and encrypting one message once the session is shared.
#include "bench/support/thread_cpu.hpp"
#include "matrix-client/src/crypto/megolm_decryption.hpp"
#include "matrix-client/src/crypto/megolm_encryption.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/store_set.hpp"
#include "zidaru-zozado/src/worker/worker_runtime.hpp"

#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace mx = pomeli::mx;
using nlohmann::json;

constexpr std::string_view room = "!bench:example.org";

// One end of the conversation, with a directory and stores of its own. Members are destroyed in
// reverse order, so the encryptor goes before the decryptor, store and keys it was built from, and
// the directory goes last, once nothing above it is still in use.
struct Device {
    Device(boost::asio::io_context& io, boost::asio::thread_pool& pool, mx::OwnDevice own)
        : own(std::move(own)) {
        auto opened = pomeli::testing::run_awaitable(
            io, mx::open_store_set(dir.path(), mx::SecretBuffer::copy_of(std::string_view("s")),
                                   pool.get_executor()));
        // A constructor has no result to return, so a failed opening shows as a null decryptor and
        // encryptor. Test those before using the device.
        if (!opened)
            return;
        stores = std::move(*opened);
        store.emplace(*mx::MegolmStore::open(*stores.crypto));
        // The decryptor gets a MegolmStore opened separately from the one in `store`, but over the
        // same crypto store.
        decryptor = std::make_unique<mx::MegolmDecryptor>(*mx::MegolmStore::open(*stores.crypto),
                                                          mx::DeviceLookup{});
        // The parameter `own` hides the member and has already been moved from, so `this->` is
        // needed to reach the filled one.
        encryptor = std::make_unique<mx::MegolmEncryptor>(*store, *decryptor, this->own);
    }

    pomeli::testing::TempDir dir;
    mx::OwnDevice own;
    mx::StoreSet stores;
    std::optional<mx::MegolmStore> store;
    std::unique_ptr<mx::MegolmDecryptor> decryptor;
    std::unique_ptr<mx::MegolmEncryptor> encryptor;
};

const mx::RoomEncryptionSettings settings{std::string(mx::megolm_algorithm), 604800000, 1000000};

void BM_MegolmDecrypt10000(benchmark::State& state) {
    constexpr int events_per_run = 10000;
    boost::asio::io_context io;
    boost::asio::thread_pool blocking{pomeli::engine::worker_blocking_threads};
    Device alice(io, blocking, {"@alice:example.org", "ALICE", "alice-curve", "alice-ed"});
    if (!alice.encryptor) {
        state.SkipWithError("no store");
        return;
    }
    // The key is shared before anything is encrypted. A Megolm key opens messages only from its
    // own index onward, so one taken later would miss the first events.
    auto share = alice.encryptor->prepare(room, settings, false,
                                          {{"@bob:example.org", "BOB", "bob-curve"}}, 0);
    if (!share) {
        state.SkipWithError("no session");
        return;
    }
    const auto room_key = share->room_key;
    std::vector<json> events;
    events.reserve(events_per_run);
    // Encrypted once, outside the timed loop; each run's new device then decrypts the same events.
    for (int i = 0; i < events_per_run; ++i) {
        auto content = alice.encryptor->encrypt(
            room, "m.room.message",
            {{"msgtype", "m.text"}, {"body", "message number " + std::to_string(i)}});
        events.push_back({{"type", "m.room.encrypted"},
                          {"sender", "@alice:example.org"},
                          {"event_id", "$event" + std::to_string(i)},
                          {"origin_server_ts", i},
                          {"content", *content}});
    }

    std::size_t decrypted = 0;
    double seconds = 0;
    // The calling thread's own CPU time: the checks and records made there, one event after
    // another, bound the rate however many threads decrypt; a busy machine changes it less.
    const int caller = static_cast<int>(::gettid());
    std::uint64_t caller_ns = 0;
    for (auto _ : state) {
        // A device that has just got the key: no session read, no index seen yet.
        state.PauseTiming();
        // Held by pointer so that its teardown can happen below while the timer is paused.
        auto bob = std::make_unique<Device>(io, blocking,
                                            mx::OwnDevice{"@bob:example.org", "BOB", "bc", "be"});
        if (!bob->decryptor ||
            !bob->decryptor->receive_room_key(room_key, "alice-curve", "alice-ed")) {
            state.SkipWithError("no room key");
            break;
        }
        state.ResumeTiming();
        // Started after the setup, so this clock and the CPU reading cover decrypt_many alone.
        const auto started = std::chrono::steady_clock::now();
        const auto caller_started = pomeli::benchserver::thread_cpu_ns(caller);
        auto read = pomeli::testing::run_awaitable(
            io, bob->decryptor->decrypt_many(std::string(room), events, blocking.get_executor()));
        caller_ns += pomeli::benchserver::thread_cpu_ns(caller) - caller_started;
        seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Each event has its own result, so failures are counted here, after the clocks have
        // stopped.
        for (const auto& one : read)
            decrypted += one.has_value() ? 1 : 0;
        state.PauseTiming();
        bob.reset();
        state.ResumeTiming();
    }
    // Three runs must give 30000 decrypted events. A single failure rejects the benchmark, because
    // an event that stops early would make the rate look better than it is.
    if (decrypted != events.size() * static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("some events did not decrypt");
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(decrypted) / seconds);
    // Nanoseconds to microseconds, then per event: 600000000 ns over 30000 events gives 20.
    state.counters["caller_us_per_event"] = benchmark::Counter(
        static_cast<double>(caller_ns) / 1000.0 / static_cast<double>(decrypted));
    // The device is destroyed before the pool, so the pool's work is waited for while the device's
    // stores still exist.
    blocking.join();
}
// Real time, because work done on the pool's threads does not show in the main thread's CPU time.
BENCHMARK(BM_MegolmDecrypt10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MegolmEncryptOneMessage(benchmark::State& state) {
    boost::asio::io_context io;
    boost::asio::thread_pool blocking{pomeli::engine::worker_blocking_threads};
    Device alice(io, blocking, {"@alice:example.org", "ALICE", "alice-curve", "alice-ed"});
    // The session is shared once here; the loop then keeps encrypting with it, so sharing is not
    // part of the measured cost.
    if (!alice.encryptor ||
        !alice.encryptor->prepare(room, settings, false, {{"@b:example.org", "B", "bc"}}, 0)) {
        state.SkipWithError("no session");
        return;
    }
    const json content = {{"msgtype", "m.text"}, {"body", "a message of ordinary length, say"}};
    for (auto _ : state) {
        // The session's new ratchet state is stored before the content comes back: that commit
        // is part of sending one message.
        auto encrypted = alice.encryptor->encrypt(room, "m.room.message", content);
        if (!encrypted) {
            // Leaves the loop rather than the function, so the pool is still joined.
            state.SkipWithError("encryption failed");
            break;
        }
        benchmark::DoNotOptimize(encrypted);
    }
    blocking.join();
}
BENCHMARK(BM_MegolmEncryptOneMessage)->Unit(benchmark::kMicrosecond);

} // namespace
