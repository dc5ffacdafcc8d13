// Marking a room read (its receipt, its fully-read marker, its unread mark cleared) or unread:
// the `MarkRead` command's operation.
#pragma once

#include "zidaru-zozado/src/channel/commands.hpp"
#include "zidaru-zozado/src/sync/timeline_cache.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

// Each step's bound: one hung request must not hold the account's command loop for good.
inline constexpr std::chrono::seconds mark_read_step_timeout{10};

boost::asio::awaitable<OperationFailure> send_read_receipts(mx::Client& client,
                                                            domain::AccountId account_id,
                                                            TimelineCache& timelines,
                                                            const command::MarkRead& mark);

} // namespace pomeli::engine
