// Finding one event of a room's timeline (paging back a little while it is not there yet), and
// the permission lookup behind a message's action buttons: the `FocusEvent` command's operation.
#pragma once

#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/timeline/timeline.hpp"
#include "zidaru-zozado/src/channel/commands.hpp"
#include "zidaru-zozado/src/sync/timeline_cache.hpp"
#include "zidaru-zozado/src/worker/worker_flag.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

inline constexpr std::chrono::seconds permission_lookup_timeout{5};

struct FocusedEvent {
    mx::Room room;
    std::shared_ptr<mx::Timeline> timeline;
    std::optional<mx::TimelineItem> item; // nothing when the event is not among the items
};

// Whether `user` may redact an event under the room's power levels: an own one with the level
// for sending redactions, another's only with the room's redaction level as well.
bool may_redact(const nlohmann::json& levels, const std::string& user, bool own_event);

// With `wait`, up to 20 looks 150 ms apart, paging back 25 events before every fifth.
boost::asio::awaitable<OrCode<FocusedEvent>>
focus_on_event(mx::Client& client, domain::AccountId account_id, TimelineCache& timelines,
               const domain::RoomKey& room, const std::string& event_id, bool wait);

// The message's text and what the signed-in user may do with it.
boost::asio::awaitable<OrCode<command_result::ActionLookup>>
event_permissions(mx::Client& client, domain::AccountId account_id, TimelineCache& timelines,
                  const domain::RoomKey& room, const std::string& event_id);

// The lookup under its time limit, abandoned (nothing) when the worker stops meanwhile.
boost::asio::awaitable<std::optional<OrCode<command_result::ActionLookup>>>
focus_on_event_task(WorkerFlag stop, mx::Client& client, domain::AccountId account_id,
                    TimelineCache& timelines, const domain::RoomKey& room,
                    const std::string& event_id);

} // namespace pomeli::engine
