// The open room's server history kept in step with the server for the active account: pages
// of older history as the user nears the top, and refreshes of the newest rows when the room
// has activity. An update counts only for the one request still pending, and only a page that
// carries the same request key is a success. UI thread only; no widgets.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/live_history_messages.hpp"
#include "zidaru-zozado/src/channel/session_events.hpp"
#include "zidaru-zozado/src/worker/request_slot.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pomeli {

enum class LiveHistoryVerdict {
    dropped, // not the pending request's answer: nothing changes
    page,    // merge the page's rows and keep its `next_anchor`
    failed,  // the pending request failed: mark the live history failed
};

// Whether an answer's key is the pending request's: equal account ID, room ID and request
// number, and the very same cancel flag object, still clear.
bool answers_request(const engine::RequestTicket& pending, const engine::RequestTicket& answer);

LiveHistoryVerdict judge_live_history_update(const std::optional<engine::RequestTicket>& pending,
                                             const engine::LiveHistoryUpdate& update);

// What the UI applies in place of an answer when the request channel is closed: the
// request's key and no page.
engine::LiveHistoryUpdate local_live_history_failure(const engine::LiveHistoryRequest& request);

// Where the history requests stand; the chat column shows a note while loading or failed.
enum class LiveHistoryState : std::uint8_t {
    none = 0, // no room, or a room switch found no request number left
    loading = 1,
    more = 2,     // the last page carried an earlier-page token
    complete = 3, // the last page reached the start of the room
    failed = 4,
};

// What tells a refreshed row from the one already shown: its text, its edited mark, its
// reactions and its thread counts.
struct RowSignature {
    std::string text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> thread; // replies, unread
    std::vector<engine::ReactionCount> reactions;
    bool edited = false;

    friend bool operator==(const RowSignature&, const RowSignature&) = default;
};

RowSignature row_signature(const engine::HistoryRow& row);

// A room with activity is refreshed at once and once more this much later, and so is a room
// whose thread was just read.
inline constexpr std::chrono::milliseconds live_history_refresh_again{500};
// Older history is asked for while the top row is at most this index.
inline constexpr std::size_t live_history_near_top = 20;

using SteadyTime = std::chrono::steady_clock::time_point;

struct LiveHistory {
    engine::RequestSlot history_slot;
    engine::RequestSlot refresh_slot;
    std::optional<std::uint64_t> retry_position;
    std::vector<engine::HistoryRow> refresh_rows; // oldest first
    std::optional<domain::RoomKey> room;
    std::optional<std::string> history_token;
    std::optional<std::string> refresh_token;
    std::optional<SteadyTime> refresh_deadline;
    std::unordered_map<std::string, RowSignature> known_rows;
    std::unordered_set<std::string> seen_tokens;
    bool refreshing = false;
    bool refresh_due = false;
    bool refresh_broken = false;
    LiveHistoryState state = LiveHistoryState::none;
};

// The chat column opened `room` (none: no room): a new room starts over with its first page.
std::optional<engine::LiveHistoryRequest>
live_history_select_room(LiveHistory& history, std::optional<domain::RoomKey> room);
// The next older page, when one is there to ask for and nothing else is in flight.
std::optional<engine::LiveHistoryRequest> request_live_history(LiveHistory& history);
// Once per pump pass: a refresh when one is due or under way.
std::optional<engine::LiveHistoryRequest> live_history_tick(LiveHistory& history, SteadyTime now);
void arm_live_history_deadline(LiveHistory& history, SteadyTime now);
// Activity in the open room refreshes it now and once more a little later.
void live_history_room_activity(LiveHistory& history,
                                const engine::session_event::RoomActivity& activity,
                                SteadyTime now);
// Whether an update answers the refresh in flight rather than a history request.
bool answers_refresh(const LiveHistory& history, const engine::LiveHistoryUpdate& update);
// The rows of a history answer that the timeline has not seen; none for a dropped or failed one.
std::optional<std::vector<engine::HistoryRow>>
apply_live_history_update(LiveHistory& history, const engine::LiveHistoryUpdate& update);
// The new and changed rows once a refresh has met the rows already known; none before that.
std::optional<std::vector<engine::HistoryRow>>
apply_live_history_page(LiveHistory& history, engine::LiveHistoryUpdate update, SteadyTime now);
// The user is at `top_index` of a live timeline: older history when near the top, and after a
// failure only once the position changed there.
std::optional<engine::LiveHistoryRequest> live_history_at_top(LiveHistory& history,
                                                              std::size_t top_index);

} // namespace pomeli
