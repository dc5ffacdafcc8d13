// The sync supervisor: keeps one running session's room list flowing from the homeserver to the
// window and decides what the window shows as the session's sync state. The session's root task
// runs it, under the stop flag, once the session's tasks are spawned; when it returns the
// session stops.
#pragma once

#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/session_events.hpp"
#include "zidaru-zozado/src/worker/worker_flag.hpp"

#include <boost/asio/awaitable.hpp>

namespace pomeli::engine {

struct SessionState;

// Returns when the session cannot sync at all (no client, no sync service, the server no longer
// knows the access token) or when the window's end of the session event channel is gone. Sync
// failures never end it: they are retried and reported as sync states. `stop` is handed to the
// tasks it starts beside itself.
boost::asio::awaitable<void>
run_sync_supervisor(SessionState& state, ChannelSender<SessionEvent>& events, WorkerFlag stop);

} // namespace pomeli::engine
