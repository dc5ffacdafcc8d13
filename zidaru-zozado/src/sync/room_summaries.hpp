// The room summaries the window's room list is fed with, and their change detection: a pass
// over the rooms sends only the rooms that are new or changed, then the rooms that left.
#pragma once

#include "zidaru-zozado/src/channel/session_events.hpp"
#include "zidaru-zozado/src/sync/room_summary.hpp"
#include "zidaru-zozado/src/sync/timeline_cache.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {
class Room;
class RoomStore;
class Timeline;
struct PushRuleSet;
struct RoomDisplayName;
struct TimelineEvent;
} // namespace pomeli::mx

namespace pomeli::engine {

struct SessionState;

// By room ID, in byte order.
using SummaryMap = std::map<std::string, RoomSummaryRecord>;

// True when `remembered` has no record for the room or a different one.
bool summary_changed(const SummaryMap& remembered, const std::string& room_id,
                     const RoomSummaryRecord& fresh);

// One `RoomUpdated` per new or changed room, in the fresh map's order.
std::vector<SessionEvent> changed_summaries(const SummaryMap& fresh, const SummaryMap& remembered);

// One `RoomRemoved` per remembered room the fresh map lacks, in the remembered map's order,
// carrying the remembered record's room and account.
std::vector<SessionEvent> removed_rooms(const SummaryMap& remembered, const SummaryMap& fresh);

// The updates, then the removals; `remembered` becomes `fresh`. Whoever calls this owns the
// events: the remembered map now says the window has them.
std::vector<SessionEvent> detect_summary_changes(SummaryMap fresh, SummaryMap& remembered);

// The keys of an ordered map written out as text, sorted by bytes.
template <class Map, class ToText>
std::vector<std::string> collect_sorted(const Map& map, ToText text) {
    std::vector<std::string> out;
    out.reserve(map.size());
    for (const auto& [key, value] : map)
        out.emplace_back(text(key));
    std::ranges::stable_sort(out);
    return out;
}

// Summarizes the rooms with these IDs (IDs the client does not know are left out) and returns
// the change detection's events; none when the session has no client. With `changed`, only
// those of them a pass must take again are summarized (see `plan_summary_pass`); the others keep
// their remembered records.
boost::asio::awaitable<std::optional<std::vector<SessionEvent>>>
summarize_rooms(const std::vector<std::string>& room_ids, SessionState& state,
                std::optional<std::set<std::string>> changed = std::nullopt);

// The same over every room the client knows, whatever the account's membership.
boost::asio::awaitable<std::optional<std::vector<SessionEvent>>>
list_room_summaries(SessionState& state);

// The main timelines receipts are counted in, by room ID: those of the small joined rooms.
using SummaryTimelines = std::map<std::string, std::shared_ptr<mx::Timeline>>;

// The timelines of `rooms` whose receipts are counted, opened through the session's cache so a
// pass reads the items an opened room shows; a room whose timeline cannot be opened is left out.
boost::asio::awaitable<SummaryTimelines> open_summary_timelines(const std::vector<mx::Room>& rooms,
                                                                TimelineCache& cache);

// The rooms one pass takes from the rooms store.
struct SummaryPlan {
    // The rooms the pass is over, those the store knows; remembered rooms not among them are
    // removed.
    std::vector<std::string> listed;
    // Those of `listed` summarized again.
    std::vector<std::string> rooms;
    // Space to its child rooms among `listed`, each list ascending: a room names its parents
    // itself, and a space the account is in names its children.
    std::map<std::string, std::vector<std::string>> children;
    // The account's push rules the records are made under, as the store holds them.
    std::optional<nlohmann::json> push_rules;
    // The same rules as read.
    std::shared_ptr<const mx::PushRuleSet> rules;
};

// Without `changed`, every room of `room_ids` is summarized again. With it (the rooms the
// answers since the last pass touched), only the listed rooms it names, those not remembered
// yet, and those whose record depends on something that changed outside them: a space whose
// children changed, a room whose mute changed with the push rules.
SummaryPlan plan_summary_pass(const std::vector<std::string>& room_ids,
                              const std::optional<std::set<std::string>>& changed,
                              const SessionState& state, const mx::RoomStore& store);

// The summaries of the plan's rooms and the change detection's events against the remembered
// records, which take them in; receipts are counted from `timelines`.
std::vector<SessionEvent> summarize_store_rooms(SummaryPlan plan, SessionState& state,
                                                const mx::RoomStore& store,
                                                const SummaryTimelines& timelines);

// The room's name in the window's words: its own name or alias as they are, a name made from its
// members worded in Italian; none for a room with nobody else ever in it.
std::optional<std::string> room_name_text(const mx::RoomDisplayName& name);

// How many members besides the account and each event's sender read each event of the
// timeline, by event ID; events nobody else read are left out.
std::vector<ReceiptCount> receipt_counts(const mx::Timeline& timeline,
                                         std::string_view own_user_id);

// The room list's preview of a room's latest event: a message's body as sent, "Immagine" for a
// picture; none for anything that is not a readable message.
std::optional<std::string> latest_event_preview(const std::optional<mx::TimelineEvent>& event);

// What a summary needs besides the room itself.
struct RoomSummaryExtras {
    std::vector<ReceiptCount> receipt_counts;
    std::vector<std::string> space_children;
    bool muted = false;
};

RoomSummaryRecord room_summary_record(const mx::Room& room, domain::AccountId account_id,
                                      RoomSummaryExtras extras);

} // namespace pomeli::engine
