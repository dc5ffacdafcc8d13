// Costs of the pure parts of the Matrix transport: URL parsing and the homeserver URL rule,
// identifier checks, and canonical JSON of an event-sized document.
#include "matrix-client/src/core/canonical_json.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/http/url.hpp"
#include "zidaru-zozado/src/session/discovery.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/run_awaitable.hpp"

#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

namespace {

void BM_ParseUrl(benchmark::State& state) {
    const std::string input = "https://matrix.example.org:8448/some/base/path/";
    for (auto _ : state)
        benchmark::DoNotOptimize(pomeli::mx::parse_url(input));
}
BENCHMARK(BM_ParseUrl);

void BM_ResolveRedirect(benchmark::State& state) {
    const auto base = pomeli::mx::parse_url("https://matrix.example.org/a/b/c");
    for (auto _ : state)
        benchmark::DoNotOptimize(pomeli::mx::parse_url("../_matrix/client/versions", &*base));
}
BENCHMARK(BM_ResolveRedirect);

void BM_CheckHomeserverUrl(benchmark::State& state) {
    const std::string input = "https://matrix.example.org/" + std::string(state.range(0), 'a');
    for (auto _ : state)
        benchmark::DoNotOptimize(pomeli::engine::check_homeserver_url(input));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_CheckHomeserverUrl)->Arg(0)->Arg(2000);

void BM_UserIdCheck(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(pomeli::mx::UserId::parse("@alice.example:matrix.example.org"));
}
BENCHMARK(BM_UserIdCheck);

void BM_CanonicalJson(benchmark::State& state) {
    nlohmann::json event = {
        {"type", "m.room.message"},
        {"room_id", "!abcdefghijklmnop:example.org"},
        {"sender", "@alice:example.org"},
        {"origin_server_ts", 1700000000000},
        {"content", {{"msgtype", "m.text"}, {"body", std::string(state.range(0), 'x')}}},
        {"unsigned", {{"age", 1234}, {"transaction_id", "m1700000000000.0"}}},
    };
    for (auto _ : state)
        benchmark::DoNotOptimize(pomeli::mx::canonical_json(event));
}
BENCHMARK(BM_CanonicalJson)->Arg(64)->Arg(4096);

// One GET of the versions document over a kept TLS connection to the loopback fixture
// server, and the whole discovery (two documents) on the same client.
void BM_VersionsRoundTrip(benchmark::State& state) {
    pomeli::testing::FixtureHomeserver server;
    boost::asio::io_context io;
    auto client = pomeli::mx::HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
    const auto url = server.url("/_matrix/client/versions");
    for (auto _ : state) {
        pomeli::mx::HttpRequest request;
        request.url = url;
        auto response = pomeli::testing::run_awaitable(io, (*client)->send(std::move(request)));
        if (!response || response->status != 200)
            state.SkipWithError("request failed");
    }
    state.counters["connections"] = static_cast<double>((*client)->connection_stats(io).opened);
}
BENCHMARK(BM_VersionsRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_CheckHomeserver(benchmark::State& state) {
    pomeli::testing::FixtureHomeserver server;
    boost::asio::io_context io;
    const auto& pem = server.ca_pem();
    auto client = pomeli::engine::parse_trust_root(
        {reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()});
    const auto homeserver = pomeli::engine::check_homeserver_url(server.base_url());
    for (auto _ : state) {
        auto result = pomeli::testing::run_awaitable(
            io, pomeli::engine::check_homeserver(*client, *homeserver));
        if (!result)
            state.SkipWithError("discovery failed");
    }
}
BENCHMARK(BM_CheckHomeserver)->Unit(benchmark::kMicrosecond);

// The first answer on a new TLS connection, a new client each time, from a server with Nagle's
// algorithm off (0) and on (1). With it on, the answer stands behind the session tickets the
// server sent after the handshake until the client acknowledges them, in some of the runs:
// `first_answer_ms` is their mean, the handshake included, and `slowest_ms` the longest.
void BM_FirstAnswerOnNewConnection(benchmark::State& state) {
    pomeli::testing::FixtureHomeserverOptions options;
    options.nagle = state.range(0) != 0;
    pomeli::testing::FixtureHomeserver server(options);
    boost::asio::io_context io;
    const auto url = server.url("/_matrix/client/versions");
    std::vector<double> runs;
    for (auto _ : state) {
        auto client = pomeli::mx::HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
        pomeli::mx::HttpRequest request;
        request.url = url;
        const auto start = std::chrono::steady_clock::now();
        auto response = pomeli::testing::run_awaitable(io, (*client)->send(std::move(request)));
        runs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        if (!response || response->status != 200)
            state.SkipWithError("request failed");
    }
    if (runs.empty())
        return;
    state.counters["first_answer_ms"] =
        std::accumulate(runs.begin(), runs.end(), 0.0) / static_cast<double>(runs.size());
    state.counters["slowest_ms"] = *std::max_element(runs.begin(), runs.end());
}
BENCHMARK(BM_FirstAnswerOnNewConnection)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

} // namespace
