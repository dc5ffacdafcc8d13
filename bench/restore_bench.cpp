// Restoring a signed-in account to the point where it is ready: the account store opened, the
// sealed session read, the four stores opened under the secret, the session restored and whoami
// answered by the fixture homeserver. Key derivation dominates it; the stores' key is derived
// beside the sealed session's, so `kdf_ms` is the sealed session's derivation (timed by unsealing
// the same file again after each restore) plus whatever the stores' opening still waited for its
// key, as the store set reports it; `rest_ms` is everything else.
#include "matrix-client/src/client/client.hpp"
#include "zidaru-zozado/src/profile/profile_root.hpp"
#include "zidaru-zozado/src/profile/sealed_session.hpp"
#include "zidaru-zozado/src/session/new_account.hpp"
#include "zidaru-zozado/src/session/session_restore.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace pomeli;
using Clock = std::chrono::steady_clock;

constexpr std::string_view passphrase = "a local passphrase of some length";
// One derivation of the sealed session's kind, the median of a few, so that one slow run on a
// busy machine does not count.
double one_derivation_ms() {
    std::array<double, 5> runs{};
    for (double& run : runs) {
        std::array<unsigned char, 32> key{};
        std::array<unsigned char, 16> salt{};
        const auto start = Clock::now();
        PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                          static_cast<int>(salt.size()), 200000, EVP_sha256(),
                          static_cast<int>(key.size()), key.data());
        benchmark::DoNotOptimize(key);
        run = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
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
    double kdf_total_ms = 0;
    for (auto _ : state) {
        const auto request_secret = mx::SecretBuffer::copy_of(passphrase);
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
        // Both are timed under the load the restore itself ran in, so that the remainder never
        // reads below zero on a busy machine.
        kdf_total_ms +=
            std::chrono::duration<double, std::milli>(session->client->stores().key_derivation_time)
                .count();
        const engine::AccountStore view{session->store.account_dir, nullptr, 1, engine::UniqueFd()};
        const auto unseal_start = Clock::now();
        const bool unsealed = engine::unseal_session(view, request_secret).has_value();
        kdf_total_ms +=
            std::chrono::duration<double, std::milli>(Clock::now() - unseal_start).count();
        session = std::unexpected(engine::SignInError{});
        state.ResumeTiming();
        if (!unsealed) {
            state.SkipWithError("unseal failed");
            break;
        }
    }
    pool.join();
    const double runs = state.iterations() ? static_cast<double>(state.iterations()) : 1;
    const double kdf_ms = kdf_total_ms / runs;
    const double per_restore = total_ms / runs;
    state.counters["kdf_ms"] = kdf_ms;
    state.counters["rest_ms"] = per_restore - kdf_ms;
}
BENCHMARK(BM_RestoreToReady)->Unit(benchmark::kMillisecond)->Iterations(10);

// A new sign-in from the form's request to a session ready for its first sync: the server's
// checks, the account directory, the stores made under the local passphrase, the login, the
// session check and the sealed session. `signin_ms` is the median of the runs; `kdf_ms` is one
// derivation, of which the sign-in needs two.
void BM_SignInToReady(benchmark::State& state) {
    testing::FixtureHomeserver server;
    const std::string user_id = server.register_user("anna", "correct horse battery staple");
    testing::TempDir temp;
    const auto& pem = server.ca_pem();
    const engine::TrustRoot trust_root(pem.begin(), pem.end());

    boost::asio::io_context io{1};
    boost::asio::thread_pool pool{engine::worker_blocking_threads};
    engine::WorkerRuntime runtime{io, pool};
    std::vector<double> runs;
    for (auto _ : state) {
        state.PauseTiming();
        auto root = engine::open_profile_root(temp / ("profile-" + std::to_string(runs.size())));
        if (!root) {
            state.SkipWithError("no profile root");
            break;
        }
        engine::NewAccountFields fields{server.base_url(), user_id,
                                        mx::SecretBuffer::copy_of("correct horse battery staple"),
                                        mx::SecretBuffer::copy_of(passphrase)};
        state.ResumeTiming();
        const auto start = Clock::now();
        auto session =
            testing::run_awaitable(io, engine::sign_in_new_account(std::move(fields), trust_root,
                                                                   *root, nullptr, runtime));
        runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!session) {
            state.SkipWithError("sign-in failed");
            break;
        }
        state.PauseTiming();
        session = std::unexpected(engine::SignInError{});
        state.ResumeTiming();
    }
    pool.join();
    if (runs.empty())
        return;
    std::sort(runs.begin(), runs.end());
    state.counters["signin_ms"] = runs[runs.size() / 2];
    state.counters["kdf_ms"] = one_derivation_ms();
}
BENCHMARK(BM_SignInToReady)->Unit(benchmark::kMillisecond)->Iterations(9);

} // namespace
