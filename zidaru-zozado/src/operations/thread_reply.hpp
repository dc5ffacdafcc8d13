// A reply inside a thread, optionally quoting one of its events, done when the server's copy has
// been seen. Engine-side only (it pulls in Asio).
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"
#include "zidaru-zozado/src/sync/timeline_cache.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

// The event ID of the server's copy of the reply. It goes out under the command's transaction
// ID (a fresh one when the command brings none), so the same command sent again after its
// answer was lost finds the reply already held instead of posting a second one.
boost::asio::awaitable<OrCode<std::string>> reply_in_thread(domain::AccountId account_id,
                                                            mx::Client& client,
                                                            TimelineCache& timelines,
                                                            command::ReplyInThread command);

} // namespace pomeli::engine
