// The media loop harness.
#include "zidaru-zozado/tests/support/media_loop_harness.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/send/send_queue.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"

#include "testing/homeserver/account_builder.hpp"
#include "testing/homeserver/homeserver_state.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace pomeli::engine::test {

using namespace std::chrono_literals;

MediaLoopHarness::MediaLoopHarness() {
    client = signed_in_client(engine, server, dir.path());
    server.with_state([&](testing::HomeserverState& state) {
        testing::AccountBuilder anna(state, "@anna:localhost");
        other = anna.other_user("bruno", "Bruno");
        room = anna.named_room("Foto", {other}, 1);
    });
    auto connection = mx::SlidingSyncConnection::open(client, 0ms, 5s);
    EXPECT_TRUE(connection);
    if (!connection)
        return;
    (*connection)->subscribe(room);
    auto round = engine.run((*connection)->sync_once());
    EXPECT_TRUE(round.has_value());
}

void MediaLoopHarness::start(std::optional<std::filesystem::path> video) {
    auto [requests_tx, requests_rx] = make_channel<MediaRequest>(2);
    auto [answers_tx, answers_rx] = make_channel<MediaResult>(2);
    requests = std::move(requests_tx);
    answers = std::move(answers_rx);
    if (video)
        std::filesystem::create_directories(*video);
    // The session's outbox task starts the client's send queue; here no outbox runs, and a
    // pasted picture goes out through that queue.
    auto restoring = [](std::shared_ptr<mx::Client> c) -> boost::asio::awaitable<bool> {
        auto queue = c->send_queue();
        // A second start finds it started already.
        if (queue)
            (void)queue->restore();
        co_return queue != nullptr;
    };
    EXPECT_TRUE(engine.run(restoring(client)));
    loop = spawn_task(engine.io().get_executor(),
                      media_loop({.video_dir = std::move(video),
                                  .stop = stop,
                                  .requests = std::move(requests_rx),
                                  .results = std::move(answers_tx),
                                  .client = client,
                                  .account_id = account,
                                  .pool = engine.runtime().blocking_executor()}));
}

std::string MediaLoopHarness::post(const nlohmann::json& content) {
    std::string event_id;
    server.with_state([&](testing::HomeserverState& state) {
        static std::atomic<int> txn{0};
        auto sent = testing::send_event(state, room, other, "BRUNO", "m.room.message",
                                        "t" + std::to_string(++txn), content);
        EXPECT_TRUE(sent);
        if (sent)
            event_id = *sent;
    });
    return event_id;
}

std::string MediaLoopHarness::store(const Bytes& bytes, std::string type) {
    return store(std::string(bytes.begin(), bytes.end()), std::move(type));
}

std::string MediaLoopHarness::store(std::string bytes, std::string type) {
    std::string uri;
    server.with_state([&](testing::HomeserverState& state) {
        uri = testing::store_media(state, std::move(type), std::move(bytes));
    });
    return uri;
}

std::string MediaLoopHarness::media_path(const char* what, const std::string& uri) {
    return std::string("/_matrix/client/v1/media/") + what + "/" + uri.substr(6);
}

std::size_t MediaLoopHarness::media_requests(const char* what) const {
    std::size_t count = 0;
    for (const auto& request : server.requests())
        count += request.path.starts_with(std::string("/_matrix/client/v1/media/") + what);
    return count;
}

RequestTicket MediaLoopHarness::ticket(domain::AccountId owner) {
    static std::atomic<std::uint64_t> number{0};
    return RequestTicket{{room, owner}, std::make_shared<std::atomic<std::uint8_t>>(0), ++number};
}

std::optional<MediaResult> MediaLoopHarness::ask(MediaRequest request, std::chrono::seconds bound) {
    EXPECT_TRUE(requests.try_send(std::move(request)));
    return next_answer(bound);
}

std::optional<MediaResult> MediaLoopHarness::next_answer(std::chrono::seconds bound) {
    std::optional<MediaResult> got;
    engine.pump_until(
        [&] {
            if (auto r = answers.try_recv())
                got = std::move(*r);
            return got.has_value();
        },
        bound);
    return got;
}

std::optional<bool> MediaLoopHarness::stop_and_join() {
    stop.set();
    if (!engine.pump_until([&] { return loop.finished(); }, 30s))
        return std::nullopt;
    auto outcome = engine.run(loop.join());
    return outcome.value;
}

} // namespace pomeli::engine::test
