// The engine channel between the UI thread (the benchmark's thread, try operations only) and a
// worker thread running an io_context: round trip time and throughput in both directions.
#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/channel_await.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using namespace pomeli::engine;

// A worker thread serving one coroutine until its channels end.
class Worker {
  public:
    template <typename Factory> explicit Worker(Factory factory) {
        asio::co_spawn(io_, std::move(factory), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Worker() { thread_.join(); }

  private:
    asio::io_context io_;
    std::thread thread_;
};

// The UI sends one request and spins on try_recv until the reply is there, as the pump would
// if it never slept; the worker awaits the request and sends the reply.
void round_trip(benchmark::State& state) {
    auto [requests, requests_in] = make_channel<std::uint64_t>(8);
    auto [replies_out, replies] = make_channel<std::uint64_t>(8);
    std::vector<double> samples;
    {
        Worker worker([&]() -> asio::awaitable<void> {
            while (auto request = co_await requests_in.recv())
                if (!co_await replies_out.send(*request + 1))
                    co_return;
        });
        std::uint64_t next = 0;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            while (!requests.try_send(next)) {
            }
            std::expected<std::uint64_t, TryRecvError> reply;
            do
                reply = replies.try_recv();
            while (!reply);
            samples.push_back(
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                    .count());
            next = *reply;
        }
        auto ended = std::move(requests);
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty())
        state.counters["median_ns"] = samples[samples.size() / 2];
}
BENCHMARK(round_trip)->UseRealTime();

constexpr std::uint64_t batch = 10000;

// UI to worker: the UI try-sends a batch as fast as the capacity-8 channel lets it; the worker
// awaits each message.
void ui_to_worker(benchmark::State& state) {
    auto [requests, requests_in] = make_channel<std::uint64_t>(8);
    std::atomic<std::uint64_t> received = 0;
    {
        Worker worker([&]() -> asio::awaitable<void> {
            while (co_await requests_in.recv())
                received.fetch_add(1, std::memory_order_release);
        });
        std::uint64_t sent = 0;
        for (auto _ : state) {
            for (std::uint64_t i = 0; i < batch; ++i)
                while (!requests.try_send(i)) {
                }
            sent += batch;
            while (received.load(std::memory_order_acquire) != sent) {
            }
        }
        auto ended = std::move(requests);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(ui_to_worker)->UseRealTime();

// Worker to UI: one request asks for a batch; the worker awaits room for each message and the
// UI drains with try_recv.
void worker_to_ui(benchmark::State& state) {
    auto [requests, requests_in] = make_channel<std::uint64_t>(8);
    auto [events_out, events] = make_channel<std::uint64_t>(64);
    {
        Worker worker([&]() -> asio::awaitable<void> {
            while (auto count = co_await requests_in.recv())
                for (std::uint64_t i = 0; i < *count; ++i)
                    if (!co_await events_out.send(i))
                        co_return;
        });
        for (auto _ : state) {
            while (!requests.try_send(batch)) {
            }
            for (std::uint64_t got = 0; got < batch;)
                if (events.try_recv())
                    ++got;
        }
        auto ended = std::move(requests);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(worker_to_ui)->UseRealTime();

} // namespace
