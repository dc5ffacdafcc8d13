// The sync service: runs the sliding sync connection for as long as it is started, keeps the
// room list service and its all-rooms list current, tells the client's readers which rooms each
// answer changed, and reports its own state. Built for one client with SyncServiceBuilder; runs
// on the io_context of the coroutine that builds it (the worker's).
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/observable.hpp"
#include "matrix-client/src/sync/room_list_service.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {

class Client;
class SlidingSyncConnection;

enum class SyncServiceState : std::uint8_t {
    idle,       // built, or stopped
    running,    // the connection runs
    terminated, // the connection ended without a failure of its own (the client was shut down)
    error,      // the connection ended with a failure
    offline,    // the server cannot be reached; the service keeps trying on its own
};

struct SyncServiceOptions {
    // A failure to reach the server moves to offline and retries, instead of ending in error.
    bool offline_mode = false;
    // How long the server may hold a request when nothing changed.
    std::chrono::milliseconds poll_timeout{30000};
    // What a request may take beyond that hold. The answer that brings a thousand rooms at once
    // takes a busy server longer than an ordinary request, so when absent it is the client's
    // request time-out but never under 30 s.
    std::optional<std::chrono::milliseconds> network_margin;
    // Waits between tries while offline: from the first, doubling up to the last.
    std::chrono::milliseconds offline_retry_first{500};
    std::chrono::milliseconds offline_retry_max{10000};
};

// The handle on a sync service. Dropping the last handle ends the run as `stop` would, without
// waiting: a dropped service must not go on syncing (and writing the stores) for a session that
// has ended.
class SyncService {
  public:
    struct Core; // what the run shares with the handle

    explicit SyncService(std::shared_ptr<Core> core);
    ~SyncService();
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    ObservableValue<SyncServiceState>& state();
    RoomListService& room_list_service();

    // Starts the connection unless it runs already. Failures show in `state`.
    void start();
    // Ends the connection (a request out is cancelled) and waits until it has ended; the
    // state is then idle and the room list service terminated.
    boost::asio::awaitable<void> stop();

    // Rooms held open: each answer carries more of their timeline. Takes effect at once, a
    // request out being sent again with the new set.
    void subscribe_to_rooms(const std::vector<std::string>& room_ids);
    void unsubscribe_from_rooms(const std::vector<std::string>& room_ids);

  private:
    std::shared_ptr<Core> core_;
};

class SyncServiceBuilder {
  public:
    explicit SyncServiceBuilder(std::shared_ptr<Client> client) : client_(std::move(client)) {}

    SyncServiceBuilder& offline_mode(bool on = true) {
        options_.offline_mode = on;
        return *this;
    }
    SyncServiceBuilder& options(SyncServiceOptions options) {
        options_ = std::move(options);
        return *this;
    }

    // The service, on the calling coroutine's executor, its all-rooms list filled from the rooms
    // the client keeps. invalid_input for a client without session or shut down; the state
    // store's failures reading the stored position.
    boost::asio::awaitable<std::expected<std::shared_ptr<SyncService>, Error>> build();

  private:
    std::shared_ptr<Client> client_;
    SyncServiceOptions options_;
};

} // namespace pomeli::mx
