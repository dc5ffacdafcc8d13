// Draining the send queue: 100 messages queued at once to a slow server (every event send held
// back by the fixture homeserver) go out one after another. Each run checks that the server ends
// up holding every message exactly once, in the order it was queued, and that the queue reported
// them sent in that order; the figure is the wall time from the first queued to the last sent.
#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/send/send_queue.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/homeserver/homeserver_rooms.hpp"
#include "testing/homeserver/homeserver_state.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace mx = pomeli::mx;
namespace testing = pomeli::testing;
using namespace std::chrono_literals;

constexpr int messages = 100;
// How long the server sits on each event before it answers.
constexpr auto server_delay = 20ms;

std::string body_of(int run, int i) {
    return "drain " + std::to_string(run) + " message " + std::to_string(i);
}

// The bodies of this run's messages in the order the server holds them.
std::vector<std::string> held_bodies(testing::FixtureHomeserver& server, const std::string& room,
                                     int run) {
    const std::string prefix = "drain " + std::to_string(run) + " ";
    std::vector<std::string> bodies;
    server.with_state([&](testing::HomeserverState& state) {
        for (const auto& stored : state.data.rooms.at(room).events) {
            if (stored.event.value("type", "") != "m.room.message")
                continue;
            const auto body = stored.event["content"].value("body", "");
            if (body.starts_with(prefix))
                bodies.push_back(body);
        }
    });
    return bodies;
}

// A client signed in on fresh stores that has seen the room, so its queue may send there.
std::shared_ptr<mx::Client> ready_client(boost::asio::io_context& io,
                                         boost::asio::thread_pool& pool,
                                         std::shared_ptr<mx::HttpClient> http,
                                         const std::string& url, const std::filesystem::path& dir,
                                         const std::string& user, const std::string& room) {
    mx::ClientBuilder builder;
    builder.homeserver(*mx::parse_url(url + "/"))
        .http_client(std::move(http))
        .request_timeout(30s)
        .sqlite_stores(dir, mx::SecretBuffer::copy_of(std::string_view("secret")))
        .blocking_executor(pool.get_executor());
    auto client = testing::run_awaitable(io, builder.build());
    if (!client || !testing::run_awaitable(
                       io, (*client)->login_password(
                               *mx::UserId::parse(user),
                               mx::SecretBuffer::copy_of(std::string_view("password")), "bench")))
        return nullptr;
    auto connection = mx::SlidingSyncConnection::open(*client, 0ms, 5s);
    if (!connection)
        return nullptr;
    (*connection)->subscribe(room);
    if (!testing::run_awaitable(io, (*connection)->sync_once()))
        return nullptr;
    return *client;
}

void BM_DrainQueue100ToSlowServer(benchmark::State& state) {
    testing::FixtureHomeserver server;
    boost::asio::io_context io;
    boost::asio::thread_pool pool{2};
    auto http = mx::HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
    const auto user = server.register_user("alice", "password");
    std::string room;
    server.with_state([&](testing::HomeserverState& state) {
        room = testing::create_room(state, testing::RoomSpec{.creator = user}).value_or("");
    });
    if (!http || room.empty()) {
        state.SkipWithError("no setup");
        return;
    }

    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++run;
        testing::TempDir dir;
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
        auto client = ready_client(io, pool, *http, server.base_url(), dir.path(), user, room);
        auto queue = client ? client->send_queue() : nullptr;
        if (!queue || !queue->restore()) {
            state.SkipWithError("no client");
            break;
        }
        std::vector<std::string> sent_order;
        auto subscription =
            queue->updates().subscribe(io.get_executor(), [&](const mx::SendQueueUpdate& update) {
                if (const auto* sent = std::get_if<mx::send_queue_update::Sent>(&update))
                    sent_order.push_back(sent->transaction_id);
            });
        server.add_fault(
            {.fault = testing::fault::Delay{server_delay}, .method = "PUT", .times = std::nullopt});
        std::vector<std::string> txns;
        for (int i = 0; i < messages; ++i)
            txns.push_back("drain-" + std::to_string(run) + "-" + std::to_string(i));
        // The sign-in left the context out of work, and so stopped.
        io.restart();
        state.ResumeTiming();

        bool queued = true;
        for (int i = 0; i < messages && queued; ++i)
            queued = queue
                         ->queue_event(room, "m.room.message",
                                       {{"msgtype", "m.text"}, {"body", body_of(run, i)}}, txns[i])
                         .has_value();
        const bool drained = queued && testing::run_until(
                                           io, [&] { return sent_order.size() >= messages; },
                                           std::chrono::steady_clock::now() + 120s);

        state.PauseTiming();
        server.clear_faults();
        std::vector<std::string> want;
        for (int i = 0; i < messages; ++i)
            want.push_back(body_of(run, i));
        const bool in_order =
            drained && sent_order == txns && held_bodies(server, room, run) == want;
        client->shut_down();
        state.ResumeTiming();
        if (!in_order) {
            state.SkipWithError("the queue did not drain in order, each message once");
            break;
        }
    }
    state.counters["messages"] = messages;
    pool.join();
}
BENCHMARK(BM_DrainQueue100ToSlowServer)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace
