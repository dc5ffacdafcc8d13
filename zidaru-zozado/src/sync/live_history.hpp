// The room-sync loop: the session task that answers the window's live-history requests with
// pages of a room's server history, one request at a time, each within 15 seconds and
// abandoned within 25 ms once the window cancels it. Engine-side only (it pulls in Asio).
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/live_history_messages.hpp"
#include "zidaru-zozado/src/sync/timeline_cache.hpp"
#include "zidaru-zozado/src/worker/worker_flag.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

// Why a request got no page. The window only learns that there is none.
enum class HistoryFailure : std::uint8_t {
    cancelled = 0,
    wrong_account = 1, // or a malformed room ID
    not_found = 2,     // room unknown or not joined, timeline not opened, anchor not found
    failed = 3,        // a pagination failed, or the deadline passed
};

using PageResult = std::expected<LiveHistoryPage, HistoryFailure>;

inline constexpr std::size_t history_page_rows = 25;
inline constexpr std::chrono::seconds history_page_deadline{15};
inline constexpr std::chrono::milliseconds cancel_check_interval{25};

struct RoomSyncInputs {
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<TimelineCache> timelines;
    domain::AccountId account_id = 0;
    // Set once the window has selected a room of this account.
    LiveHistoryFlag live_history;
    ChannelReceiver<LiveHistoryRequest> requests;
    ChannelSender<LiveHistoryUpdate> updates;
};

// Serves requests in arrival order until the request channel ends or an answer cannot be
// delivered; the worker's stop cancels it.
boost::asio::awaitable<void> room_sync_loop(RoomSyncInputs inputs);

// Answers one request; false when the window's end of the answers is gone.
boost::asio::awaitable<bool> serve_live_history(LiveHistoryRequest request, mx::Client& client,
                                                TimelineCache& timelines,
                                                ChannelSender<LiveHistoryUpdate>& updates,
                                                domain::AccountId account_id);

// The up to 25 rows directly older than `anchor`, or the newest rows without one.
boost::asio::awaitable<PageResult> load_history_page(RequestTicket ticket,
                                                     std::optional<std::string> anchor,
                                                     mx::Client& client, TimelineCache& timelines,
                                                     domain::AccountId account_id);

// An answer to a request cancelled meanwhile is dropped (true); false when the receiver is gone.
boost::asio::awaitable<bool> send_live_history_update(ChannelSender<LiveHistoryUpdate>& updates,
                                                      LiveHistoryUpdate update);

// Races `page` against the ticket's cancel flag, read at once and then every 25 ms; the page
// is dropped where it waits when the flag wins.
boost::asio::awaitable<PageResult> until_cancelled(const RequestTicket& ticket,
                                                   boost::asio::awaitable<PageResult> page);

} // namespace pomeli::engine
