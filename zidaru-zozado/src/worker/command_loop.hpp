// The command loop: the session task that serves the command channel, one command at a time in
// arrival order, each answered with its one result. Engine-side only (it pulls in Asio).
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"
#include "zidaru-zozado/src/sync/timeline_cache.hpp"
#include "zidaru-zozado/src/worker/worker_flag.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

// How long a member list waits for the server's upload limit before going without it.
inline constexpr std::chrono::seconds upload_size_timeout{10};

struct CommandLoopInputs {
    std::shared_ptr<mx::Client> client;
    WorkerFlag stop;
    ChannelReceiver<Command> commands;
    ChannelSender<CommandResult> results;
    std::shared_ptr<TimelineCache> timelines;
    domain::AccountId account_id = 0;
};

// Runs until the command channel yields nothing more: the UI's sender gone and the queue empty,
// or after the stop, once the channel is closed and what was queued before has been run (with
// every reply discarded). True unless a failed message action or a user-search snapshot could
// not be delivered.
boost::asio::awaitable<bool> command_loop(CommandLoopInputs inputs);

enum class ReplySent : std::uint8_t { sent, stopped, closed };

// Sends one result unless the stop flag is seen first (before or while waiting for room).
boost::asio::awaitable<ReplySent> send_command_event(ChannelSender<CommandResult>& results,
                                                     WorkerFlag stop, CommandResult result);

} // namespace pomeli::engine
