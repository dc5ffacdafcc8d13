// One sliding sync connection: the position it has reached, the ranges of the all-rooms list
// and of its previews as they grow, the rooms held open by subscription and the to-device token.
// Each answer is stored in one transaction with the position and token that acknowledge it, so a
// restart resumes from exactly what was stored: nothing replayed, nothing skipped. The sync area's
// own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/sync/sliding_sync_request.hpp"
#include "matrix-client/src/sync/sync_notifications.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pomeli::mx {

class Client;
struct SlidingSyncResponse;

// Users who were invited to or joined one of the account's encrypted rooms in this answer, other
// than the account itself: their device lists are asked for again before the next key share.
std::vector<std::string> members_arrived(const RoomStore& rooms, const SlidingSyncResponse& answer);

// What one stored answer changed.
struct SyncRound {
    RoomChanges changes;
    RoomUpdates updates;
};

class SlidingSyncConnection {
  public:
    // Reads the stored position and to-device token. Failures: the state store's.
    static std::expected<std::unique_ptr<SlidingSyncConnection>, Error>
    open(std::shared_ptr<Client> client, std::chrono::milliseconds poll_timeout,
         std::chrono::milliseconds margin);

    // Sends one request and stores its answer. The request is held by the server only once the
    // list covers every room and the request before it was answered, so a start, a growing list
    // and the first try after a failure are answered at once. A subscription change while the
    // request is out cancels it and sends the new one from the same position. `interrupt` ends the
    // request with ErrorKind::cancelled. M_UNKNOWN_POS and every other failure are returned;
    // nothing of a failed round is stored.
    boost::asio::awaitable<std::expected<SyncRound, Error>> sync_once();

    // What the stored answers leave the crypto machine to do over the network (key uploads,
    // device list queries, new sessions), if the client has one; `interrupt` ends it as it ends
    // a request. Its failures are left for the next round to retry.
    boost::asio::awaitable<void> process_crypto();

    // Ends the request in flight (cancelled) without waiting for it.
    void interrupt();

    // A new connection: no position, the range back to the first rooms. The to-device token is
    // the device's, not the connection's, and stays.
    void restart();

    void subscribe(const std::string& room_id);
    void unsubscribe(const std::string& room_id);

    bool has_position() const { return pos_.has_value(); }
    // The count the server gave for the all-rooms list on this connection, and whether an
    // answer covered all of them: the list is known in full.
    std::optional<std::uint64_t> all_rooms_count() const { return count_; }
    bool covers_all_rooms() const;
    // Whether an answer carried the latest event of every room of the list.
    bool covers_all_previews() const;

    SlidingSyncConnection(std::shared_ptr<Client> client, std::chrono::milliseconds poll_timeout,
                          std::chrono::milliseconds margin, std::optional<std::string> pos,
                          std::optional<std::string> to_device_since);

  private:
    SlidingSyncRequestShape next_shape() const;

    std::shared_ptr<Client> client_;
    std::chrono::milliseconds poll_timeout_;
    std::chrono::milliseconds margin_;
    std::optional<std::string> pos_;
    std::optional<std::string> to_device_since_;
    std::optional<std::uint64_t> count_;
    std::uint64_t range_end_ = first_range_rooms - 1; // of the next request
    std::uint64_t answered_range_end_ = 0;            // of the request last answered
    // The same for the list of previews, which grows only once the list is whole.
    std::uint64_t preview_range_end_ = first_range_rooms - 1;
    std::uint64_t answered_preview_end_ = 0;
    bool answered_ = false; // an answer came on this object since it was opened or restarted
    // The last request failed or was cut short: the next one must not be held, or a server back
    // from a fault would look away for a whole poll.
    bool retrying_ = false;
    std::set<std::string> subscriptions_;
    bool resend_ = false; // the subscriptions changed while a request was out
    bool in_flight_ = false;
    boost::asio::cancellation_signal cancel_;
};

} // namespace pomeli::mx
