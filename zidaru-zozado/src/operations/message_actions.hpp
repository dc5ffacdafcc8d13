// The four actions on a message of a room (reply, edit, reaction, redaction), each done only
// when the server's copy of its result has been seen, and a table of the session's actions so a
// repeated command (same operation ID) neither acts twice nor is taken for another action.
// Engine-side only (it pulls in Asio).
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"
#include "zidaru-zozado/src/sync/timeline_cache.hpp"
#include "zidaru-zozado/src/worker/async_mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

struct MessageActionRecord {
    MessageActionKind action;
    domain::RoomKey room;
    std::string operation_id;
    std::string target;
    std::optional<std::string> confirmed_event_id; // settled once present
    std::optional<std::string> redaction_transaction_id;
};

// One per session. Kept in memory only: after a restart a repeated command runs again, and the
// transaction ID it goes out under keeps the server from taking it twice.
struct MessageActionTable {
    static constexpr std::size_t capacity = 128;
    AsyncMutex mutex;                        // held for a whole action, its waits included
    std::deque<MessageActionRecord> records; // oldest first
};

// The command's action, answered with the event ID of the server's copy of its result. The
// operation ID is the transaction ID the action's event goes out under, so a repeated command
// whose first answer was lost finds the server's copy instead of making a second one.
boost::asio::awaitable<OrCode<std::string>>
run_message_action(domain::AccountId account_id, MessageActionTable& table, mx::Client& client,
                   TimelineCache& timelines, command::MessageAction command);

} // namespace pomeli::engine
