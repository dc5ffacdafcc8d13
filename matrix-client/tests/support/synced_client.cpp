// A signed-in client of a fixture homeserver that syncs one round at a time.
#include "matrix-client/tests/support/synced_client.hpp"

#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/rooms/room_store.hpp"

#include "testing/homeserver/fixture_homeserver.hpp"
#include "testing/run_awaitable.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace pomeli::testing {

using namespace std::chrono_literals;

// Builds a client over the given directory and lets a test drive it step by step. The constructor
// logs in if needed, starts the event cache and opens the sync connection; sync and paginate then
// run one operation each to its end on the caller's io_context. If the build fails, client and
// connection stay null and the other methods must not be called.
SyncedClient::SyncedClient(FixtureHomeserver& server, boost::asio::io_context& io_context,
                           boost::asio::thread_pool& pool, const std::filesystem::path& dir,
                           const std::string& user_id, const std::string& password,
                           std::chrono::milliseconds request_timeout)
    : io(io_context) {
    auto http = mx::HttpClientBuilder().trust_root_pem(server.ca_pem()).build();
    EXPECT_TRUE(http);
    if (!http)
        return;
    mx::ClientBuilder builder;
    builder.homeserver(*mx::parse_url(server.base_url() + "/"))
        .http_client(*http)
        .request_timeout(request_timeout)
        .sqlite_stores(dir, mx::SecretBuffer::copy_of(std::string_view("store secret")))
        .blocking_executor(pool.get_executor());
    auto built = run_awaitable(io, builder.build());
    EXPECT_TRUE(built) << built.error().detail;
    if (!built)
        return;
    client = *built;
    // A session restored from the stores skips the login, so a restart goes on as the same device.
    if (!client->session()) {
        const auto secret = mx::SecretBuffer::copy_of(std::string_view(password));
        auto login = run_awaitable(
            io, client->login_password(*mx::UserId::parse(user_id), secret, "test device"));
        EXPECT_TRUE(login) << login.error().detail;
    }
    // Done before the connection exists, so no sync round can run ahead of the event cache.
    EXPECT_TRUE(client->subscribe_event_cache());
    auto opened = mx::SlidingSyncConnection::open(client, 0ms, 5s);
    EXPECT_TRUE(opened);
    if (opened)
        connection = std::move(*opened);
}

SyncedClient::~SyncedClient() {
    // The connection was opened on the client, so it goes first. The client is null when the build
    // failed.
    connection.reset();
    if (client)
        client->shut_down();
}

// Needs an open connection. A failed round is recorded as a test failure and returned as an empty
// one.
mx::SyncRound SyncedClient::sync() {
    auto round = run_awaitable(io, connection->sync_once());
    EXPECT_TRUE(round) << round.error().detail;
    return round ? std::move(*round) : mx::SyncRound{};
}

// The client must already know the room; otherwise the test fails and the result is null.
std::shared_ptr<mx::Timeline> SyncedClient::live(const std::string& room_id) {
    auto room = client->rooms()->room(room_id);
    EXPECT_TRUE(room) << room_id;
    return room ? room->live_timeline() : nullptr;
}

std::shared_ptr<mx::Timeline> SyncedClient::thread(const std::string& room_id,
                                                   const std::string& root) {
    auto room = client->rooms()->room(room_id);
    EXPECT_TRUE(room) << room_id;
    return room ? room->thread_timeline(root) : nullptr;
}

std::expected<mx::PaginationOutcome, mx::Error> SyncedClient::paginate(mx::Timeline& timeline,
                                                                       std::size_t count) {
    return run_awaitable(io, timeline.paginate_backwards(count));
}

// Returns nothing because ASSERT_TRUE and FAIL need a void function. They leave only this
// function, so the caller carries on after a failure.
void SyncedClient::paginate_to_start(mx::Timeline& timeline, std::size_t count, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto outcome = paginate(timeline, count);
        ASSERT_TRUE(outcome) << outcome.error().detail;
        if (outcome->start_reached)
            return;
    }
    FAIL() << "the start was not reached in " << rounds << " pages";
}

std::vector<std::string> item_ids(const mx::Timeline& timeline) {
    std::vector<std::string> out;
    // Any virtual item is written as "start".
    for (const auto& item : timeline.items())
        out.push_back(item.is_virtual() ? "start" : item.event.event_id);
    return out;
}

} // namespace pomeli::testing
