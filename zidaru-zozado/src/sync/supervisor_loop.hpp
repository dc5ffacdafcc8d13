// The sync supervisor's loop, apart from the client it follows: what arrives from the sync
// (service states, the room list's changes and loading, room updates, session changes, new
// messages to notify, events a late room key opened) comes in through one inbox in arrival order,
// and the loop turns each into the session events the window gets, judging the sync after every
// one. The sync supervisor wires a client's sync into it; tests feed it directly.
#pragma once

#include "matrix-client/src/core/observable.hpp"
#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/session_events.hpp"
#include "zidaru-zozado/src/sync/room_list_publish.hpp"
#include "zidaru-zozado/src/sync/sync_judgement.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace pomeli::engine {

struct SessionState;
class SessionEventRelay;

namespace supervisor_input {
struct SyncService {
    SyncServiceState state;
};
struct RoomListService {
    RoomListServiceState state;
};
struct Loading {
    bool loaded = false;
};
// One batch of changes of the all-rooms list (room IDs), in order.
struct Entries {
    std::vector<mx::ListDiff<std::string>> diffs;
};
// One sync's room updates, as the newest event text of each room that had events.
struct RoomUpdates {
    std::vector<ActivityHint> hints;
};
// The reader of room updates fell behind and some were lost.
struct MissedRoomUpdates {};
// Room updates end: the client is going away.
struct RoomUpdatesClosed {};
struct SessionChange {
    // The server no longer knows the access token (also a soft logout).
    bool token_unknown = false;
};
// A new message worth a desktop notification, queued by the notification watch.
struct Notify {
    session_event::NotifyRoom event;
};
// A room key arrived after events of this room and they read differently now, with no sync
// to say so.
struct EventsDecrypted {
    std::string room_id;
};
} // namespace supervisor_input

using SupervisorInput =
    std::variant<supervisor_input::SyncService, supervisor_input::RoomListService,
                 supervisor_input::Loading, supervisor_input::Entries,
                 supervisor_input::RoomUpdates, supervisor_input::MissedRoomUpdates,
                 supervisor_input::RoomUpdatesClosed, supervisor_input::SessionChange,
                 supervisor_input::Notify, supervisor_input::EventsDecrypted>;

// Unbounded, so the sync and the notification watch never wait for the supervisor; everything
// runs on the worker's one thread, so it needs no lock.
class SupervisorInbox {
  public:
    explicit SupervisorInbox(boost::asio::any_io_executor executor);

    void push(SupervisorInput input);
    std::optional<SupervisorInput> pop();
    // Until an input is queued or `deadline` passes.
    boost::asio::awaitable<void> wait_until(SyncClock::time_point deadline);

  private:
    std::deque<SupervisorInput> inputs_;
    boost::asio::steady_timer wake_;
};

// Summaries of the given rooms, or of every room the client knows; none without a client.
// Both replace the session's remembered summaries. Given the rooms that changed since the last
// pass, the first may take only those and the rooms that depend on them.
using SummarizeRooms =
    std::function<boost::asio::awaitable<std::optional<std::vector<SessionEvent>>>(
        const std::vector<std::string>& room_ids, std::optional<std::set<std::string>> changed)>;
using SummarizeAllRooms =
    std::function<boost::asio::awaitable<std::optional<std::vector<SessionEvent>>>()>;

// What the loop drives of the sync, besides what comes through the inbox.
struct SupervisorHooks {
    SummarizeRooms summarize_rooms;
    SummarizeAllRooms summarize_all_rooms;
    // Starts the sync service again after a failure; its outcome shows in its state.
    std::function<void()> restart_sync;
    // Called once per run, the first time the sync is ready.
    std::function<void()> start_warm_up;
    std::function<SyncClock::time_point()> now = [] { return SyncClock::now(); };
};

// The state of one run besides the judgement.
struct RoomListRun {
    std::vector<std::string> room_list;
    // The rooms the list set again since the last pass, as the store changed them (and those
    // a late room key changed); absent when every room must be summarized again.
    std::optional<std::set<std::string>> changed;
    std::optional<std::vector<domain::RoomKey>> previous_order = std::vector<domain::RoomKey>{};
    ActivityTable activity;
};

// One room-list pass over the run's room list: summaries, then the order when it changed, then
// the rooms with new activity among `hints`. False when the window's end is gone.
boost::asio::awaitable<bool> publish_room_list(std::vector<ActivityHint> hints, SessionState& state,
                                               SessionEventRelay& events, RoomListRun& run,
                                               const SupervisorHooks& hooks);

// Runs until the session cannot go on (the token is unknown, room updates end) or the window's
// end is gone; the caller has started the sync service and set the judgement's starting state.
// Its events reach `events` through a relay of its own (session_event_relay.hpp), in order, and
// all of them before it returns.
boost::asio::awaitable<void> supervise(SessionState& state, ChannelSender<SessionEvent>& events,
                                       SupervisorInbox& inbox, SyncJudgement& judgement,
                                       RoomListRun& run, const SupervisorHooks& hooks);

} // namespace pomeli::engine
