// Sealing and unsealing a session record: both are dominated by the 200000 rounds of key
// derivation, which is why callers run them on the blocking pool.
#include "zidaru-zozado/src/profile/sealed_session.hpp"

#include "zidaru-zozado/src/profile/profile_root.hpp"

#include "testing/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

using pomeli::engine::AccountStore;
using pomeli::mx::SecretBuffer;

// Both benchmarks seal this same constant value, so their times refer to a record of one size.
const nlohmann::json session_value = {
    {"homeserver", "https://matrix.example.org"},
    {"session",
     {{"user_id", "@anna:example.org"},
      {"device_id", "ABCDEFGHIJ"},
      {"access_token", "syt_YW5uYQ_aBcDeFgHiJkLmNoPqRsT_0a1B2c"}}}};

// Starts from an empty account: the directory an earlier call left under this root goes first. On
// the first call there is none, and remove_all then simply removes nothing.
AccountStore fresh_store(const std::filesystem::path& root) {
    std::filesystem::remove_all(root / "account-1");
    auto store = pomeli::engine::create_account_store(root, 1);
    // Neither benchmark catches this, so a failure here does not end as a skipped benchmark.
    if (!store)
        throw std::runtime_error("cannot create the account store");
    // The dereferenced result is an lvalue, so without the move the return would ask for a copy.
    return std::move(*store);
}

void BM_seal_session(benchmark::State& state) {
    pomeli::testing::TempDir temp;
    auto passphrase = SecretBuffer::copy_of(std::string_view("correct horse battery staple"));
    for (auto _ : state) {
        // Clearing and recreating the store stays out of the figure, and no iteration seals over
        // the record of the one before.
        state.PauseTiming();
        auto store = fresh_store(temp.path());
        state.ResumeTiming();
        auto sealed = pomeli::engine::seal_session(store, passphrase, session_value);
        if (!sealed)
            state.SkipWithError("seal failed");
    }
}
BENCHMARK(BM_seal_session)->Unit(benchmark::kMillisecond);

void BM_unseal_session(benchmark::State& state) {
    pomeli::testing::TempDir temp;
    auto passphrase = SecretBuffer::copy_of(std::string_view("correct horse battery staple"));
    // One store, sealed once before the loop, serves every iteration, so only unsealing is timed.
    auto store = fresh_store(temp.path());
    if (!pomeli::engine::seal_session(store, passphrase, session_value)) {
        state.SkipWithError("seal failed");
        return;
    }
    for (auto _ : state) {
        auto value = pomeli::engine::unseal_session(store, passphrase);
        if (!value)
            state.SkipWithError("unseal failed");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_unseal_session)->Unit(benchmark::kMillisecond);

} // namespace
