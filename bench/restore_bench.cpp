// Restoring a signed-in account to the point where it is ready: the account store opened, the
// sealed session read, the four stores opened under the secret, the session restored and whoami
// answered by the fixture homeserver. Key derivation dominates it; `kdf_ms` is the time the
// derivations on the critical path take (measured on their own, once, and multiplied by how many
// of them run one after the other), `rest_ms` is everything else.
#include "zidaru-zozado/src/profile/profile_root.hpp"
#include "zidaru-zozado/src/session/new_account.hpp"
#include "zidaru-zozado/src/session/session_restore.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <string_view>

namespace {

using namespace pomeli;
using Clock = std::chrono::steady_clock;

constexpr std::string_view passphrase = "a local passphrase of some length";
// Derivations on a restore's critical path: the sealed session's, then the stores' (the stores
// can only be opened once the sealed record has named the homeserver).
constexpr int derivations_in_sequence = 2;

double one_derivation_ms() {
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 16> salt{};
    const auto start = Clock::now();
    PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                      static_cast<int>(salt.size()), 200000, EVP_sha256(),
                      static_cast<int>(key.size()), key.data());
    benchmark::DoNotOptimize(key);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_RestoreToReady(benchmark::State& state) {
    testing::FixtureHomeserver server;
    const std::string user_id = server.register_user("anna", "correct horse battery staple");
    testing::TempDir temp;
    const auto root_path = temp / "profile";
    const auto& pem = server.ca_pem();
    const engine::TrustRoot trust_root(pem.begin(), pem.end());

    boost::asio::io_context io{1};
    boost::asio::thread_pool pool{engine::worker_blocking_threads};
    engine::WorkerRuntime runtime{io, pool};
    {
        auto root = engine::open_profile_root(root_path);
        engine::NewAccountFields fields{server.base_url(), user_id,
                                        mx::SecretBuffer::copy_of("correct horse battery staple"),
                                        mx::SecretBuffer::copy_of(passphrase)};
        auto session =
            testing::run_awaitable(io, engine::sign_in_new_account(std::move(fields), trust_root,
                                                                   *root, nullptr, runtime));
        if (!session) {
            state.SkipWithError("sign-in failed");
            return;
        }
    }

    double total_ms = 0;
    for (auto _ : state) {
        engine::RestoreRequest request{root_path, 1, mx::SecretBuffer::copy_of(passphrase),
                                       trust_root};
        const auto start = Clock::now();
        auto session = testing::run_awaitable(
            io, engine::restore_account_session(std::move(request), runtime));
        total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!session) {
            state.SkipWithError("restore failed");
            break;
        }
        state.PauseTiming();
        session = std::unexpected(engine::SignInError{});
        state.ResumeTiming();
    }
    pool.join();
    const double kdf_ms = derivations_in_sequence * one_derivation_ms();
    const double per_restore = state.iterations() ? total_ms / state.iterations() : 0;
    state.counters["kdf_ms"] = kdf_ms;
    state.counters["rest_ms"] = per_restore - kdf_ms;
}
BENCHMARK(BM_RestoreToReady)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
