// A signed-in client of a fixture homeserver with its event cache started and its own sliding
// sync connection, for tests that follow rooms' timelines: one call per sync round, real SQLite
// stores in a directory the test keeps, so a second one over the same directory is a restart.
#pragma once

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/sync/sliding_sync_connection.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace pomeli::testing {

class FixtureHomeserver;

class SyncedClient {
  public:
    // Logs `user_id` in with `password`, unless the directory's stores hold a session already.
    // `request_timeout` is the client's.
    SyncedClient(FixtureHomeserver& server, boost::asio::io_context& io,
                 boost::asio::thread_pool& pool, const std::filesystem::path& dir,
                 const std::string& user_id, const std::string& password,
                 std::chrono::milliseconds request_timeout = std::chrono::seconds(10));
    ~SyncedClient();

    // Subscribes to the room, so its answers carry more than its last event.
    void subscribe(const std::string& room_id) { connection->subscribe(room_id); }
    // One round; fails the test when it fails.
    mx::SyncRound sync();
    std::shared_ptr<mx::Timeline> live(const std::string& room_id);
    std::shared_ptr<mx::Timeline> thread(const std::string& room_id, const std::string& root);
    std::expected<mx::PaginationOutcome, mx::Error> paginate(mx::Timeline& timeline,
                                                             std::size_t count);
    // Pages back until the timeline's start; fails the test after `rounds` pages.
    void paginate_to_start(mx::Timeline& timeline, std::size_t count = 25, int rounds = 100);

    boost::asio::io_context& io;
    std::shared_ptr<mx::Client> client;
    std::unique_ptr<mx::SlidingSyncConnection> connection;
};

// The event IDs of the timeline's event items, in order; "start" for the start marker.
std::vector<std::string> item_ids(const mx::Timeline& timeline);

} // namespace pomeli::testing
