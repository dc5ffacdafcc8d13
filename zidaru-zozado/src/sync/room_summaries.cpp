// Room summaries and their change detection.
#include "zidaru-zozado/src/sync/room_summaries.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/rooms/push_rules.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/timeline/timeline.hpp"
#include "zidaru-zozado/src/media/message_summary.hpp"
#include "zidaru-zozado/src/sync/room_timelines.hpp"
#include "zidaru-zozado/src/worker/session_state.hpp"

#include <set>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace pomeli::engine {
namespace {

// Stands in for the body of an `m.image` message in `latest_event_preview`.
constexpr std::string_view text_image_preview = "Immagine";

// Receipts are counted only where they say something at a glance: a one-to-one room.
constexpr std::uint64_t receipt_rooms_below_members = 3;

// Space to its child rooms among `rooms`, each list sorted: a room names its parents itself,
// and a space the account is in names its children.
std::map<std::string, std::vector<std::string>>
space_children_of(const std::vector<const mx::Room*>& rooms, const std::vector<mx::Room>& known) {
    // Keyed by child, not by space: both sources of links meet here, and the set drops a link that
    // the room and the space both declare.
    std::map<std::string, std::set<std::string>> parents_of;
    for (const auto* room : rooms)
        for (const auto& parent : room->info().parents)
            parents_of[room->room_id()].insert(parent.room_id);
    // This walks all known rooms, not just `rooms`, so a joined space counts for its children even
    // when it is not itself listed. A child named here that is not in `rooms` falls away in the
    // next loop, which looks up listed rooms only.
    for (const auto& space : known) {
        const mx::RoomInfo& info = space.info();
        if (!info.is_space() || info.membership != mx::Membership::joined)
            continue;
        for (const auto& child : info.children)
            parents_of[child.room_id].insert(info.room_id);
    }
    std::map<std::string, std::vector<std::string>> children;
    for (const auto* room : rooms) {
        const auto it = parents_of.find(room->room_id());
        if (it == parents_of.end())
            continue;
        for (const auto& parent : it->second)
            children[parent].push_back(room->room_id());
    }
    // The lists are compared element by element with the remembered ones, so a different order or
    // a repeat would pass for a change and send the space again.
    for (auto& [space, list] : children) {
        std::ranges::sort(list);
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return children;
}

// Content that is absent and content that `read_push_rules` cannot read end the same way, with the
// predefined rules for the account's own user ID.
mx::PushRuleSet push_rules_from(const std::optional<nlohmann::json>& content,
                                const mx::RoomStore& store) {
    if (content)
        if (auto rules = mx::read_push_rules(*content))
            return std::move(*rules);
    return mx::predefined_push_rules(store.own_user_id());
}

// The rules of `content`: those the last pass read when the content is the same.
std::shared_ptr<const mx::PushRuleSet> rules_of(const std::optional<nlohmann::json>& content,
                                                bool same_content, const SessionState& state,
                                                const mx::RoomStore& store) {
    // Equal content is not enough by itself: before the first pass both contents can be absent,
    // and so equal, while no rules have been read yet.
    if (same_content && state.summary_rules)
        return state.summary_rules;
    return std::make_shared<const mx::PushRuleSet>(push_rules_from(content, store));
}

bool muted_in(const mx::PushRuleSet& rules, const std::string& room_id) {
    return mx::user_defined_notification_mode(rules, room_id) == mx::RoomNotificationMode::mute;
}

// Passes joined rooms with at most two joined members. `open_summary_timelines` and
// `summarize_store_rooms` both ask this, so no timeline is opened for a room whose receipts are
// not going to be counted.
bool counts_receipts(const mx::RoomInfo& info) {
    return info.membership == mx::Membership::joined &&
           info.joined_members < receipt_rooms_below_members;
}

// Keeps the order of the IDs and leaves out those the store does not know, so the result can be
// shorter than the input.
std::vector<mx::Room> store_rooms(const std::vector<std::string>& room_ids,
                                  const mx::RoomStore& store) {
    std::vector<mx::Room> rooms;
    rooms.reserve(room_ids.size());
    for (const auto& id : room_ids)
        if (auto room = store.room(id))
            rooms.push_back(std::move(*room));
    return rooms;
}

// Names A, B, C with no others give "A, B e C": the last separator becomes " e " only when no
// count follows. A and B with one other give "A, B e un'altra persona", and with four others "A, B
// e altre 4 persone".
std::string join_italian(const std::vector<std::string>& names, std::uint64_t others) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += (i + 1 == names.size() && others == 0) ? " e " : ", ";
        text += names[i];
    }
    if (others == 1)
        text += " e un'altra persona";
    else if (others > 1)
        text += " e altre " + std::to_string(others) + " persone";
    return text;
}

} // namespace

bool summary_changed(const SummaryMap& remembered, const std::string& room_id,
                     const RoomSummaryRecord& fresh) {
    const auto it = remembered.find(room_id);
    return it == remembered.end() || !room_summary_eq(it->second, fresh);
}

std::vector<SessionEvent> changed_summaries(const SummaryMap& fresh, const SummaryMap& remembered) {
    std::vector<SessionEvent> events;
    for (const auto& [room_id, summary] : fresh)
        if (summary_changed(remembered, room_id, summary))
            events.emplace_back(session_event::RoomUpdated{summary});
    return events;
}

std::vector<SessionEvent> removed_rooms(const SummaryMap& remembered, const SummaryMap& fresh) {
    std::vector<SessionEvent> events;
    for (const auto& [room_id, summary] : remembered)
        if (!fresh.contains(room_id))
            events.emplace_back(session_event::RoomRemoved{summary.room_id, summary.account_id});
    return events;
}

// Both comparisons need the old `remembered` and the full `fresh`, so the move comes last. `fresh`
// has to hold every current room, since a remembered room it lacks is reported as removed.
std::vector<SessionEvent> detect_summary_changes(SummaryMap fresh, SummaryMap& remembered) {
    std::vector<SessionEvent> events = changed_summaries(fresh, remembered);
    auto removals = removed_rooms(remembered, fresh);
    events.insert(events.end(), std::make_move_iterator(removals.begin()),
                  std::make_move_iterator(removals.end()));
    remembered = std::move(fresh);
    return events;
}

std::vector<ReceiptCount> receipt_counts(const mx::Timeline& timeline,
                                         std::string_view own_user_id) {
    // The ordered map yields the counts ascending by event ID, as the record promises. Record
    // equality depends on order, so unordered counts could make an unchanged room look changed.
    std::map<std::string, std::uint64_t> counts;
    // Read in place: every summary pass would otherwise copy the room's whole timeline.
    timeline.read_items([&](const std::vector<mx::TimelineItem>& items) {
        for (const auto& item : items) {
            // A local echo has no event ID until the server confirms it.
            if (item.event.event_id.empty())
                continue;
            // A set, so that a user with several receipts on one event counts once. The views
            // point into `items` and are dropped with each round; only the size is kept.
            std::set<std::string_view> readers;
            for (const auto& receipt : item.read_receipts)
                if (receipt.user_id != own_user_id && receipt.user_id != item.event.sender)
                    readers.insert(receipt.user_id);
            if (!readers.empty())
                counts[item.event.event_id] = readers.size();
        }
    });
    std::vector<ReceiptCount> out;
    out.reserve(counts.size());
    for (auto& [event_id, readers] : counts)
        out.push_back(ReceiptCount{event_id, readers});
    return out;
}

std::optional<std::string> latest_event_preview(const std::optional<mx::TimelineEvent>& event) {
    if (!event || event->type != "m.room.message")
        return std::nullopt;
    // An edited message shows as its sender last wrote it.
    const auto edit = mx::bundled_edit(*event);
    const nlohmann::json& content = edit ? edit->new_content : event->content;
    // Applies to an edit's new content as well: when that is not an object there is no preview,
    // and the original body is not used instead.
    if (!content.is_object())
        return std::nullopt;
    // A redacted message keeps its type but loses its content: nothing left to show.
    const auto msgtype = content.find("msgtype");
    const auto body = content.find("body");
    if (msgtype == content.end() || !msgtype->is_string() || body == content.end() ||
        !body->is_string())
        return std::nullopt;
    // Checked after the body test, so a picture without a text body gets no preview either.
    if (msgtype->get_ref<const std::string&>() == "m.image")
        return std::string(text_image_preview);
    return body->get<std::string>();
}

RoomSummaryRecord room_summary_record(const mx::Room& room, domain::AccountId account_id,
                                      RoomSummaryExtras extras) {
    const mx::RoomInfo& info = room.info();
    RoomSummaryRecord r;
    r.room_id = info.room_id;
    r.account_id = account_id;
    // Kept in a local because the next statement passes a view into this string, which has to stay
    // alive during that call.
    const std::optional<std::string> name = room_name_text(info.display_name);
    r.name = room_display_name_or(name ? std::optional<std::string_view>(*name) : std::nullopt,
                                  info.room_id);
    r.receipt_counts = std::move(extras.receipt_counts);
    r.space_children = std::move(extras.space_children);
    r.tags = collect_sorted(info.tags, [](const std::string& name) { return name; });
    r.topic = info.topic;
    r.avatar_url = info.avatar_url;
    r.preview = latest_event_preview(info.latest_event);
    // Set only when there is no latest event at all. A known event that yields no preview, such as
    // one that is not a message, leaves this false.
    r.latest_event_unknown = !info.latest_event && info.latest_event_unknown;
    r.joined_members = info.joined_members;
    r.highlight_count = info.highlight_count;
    r.is_invite = info.membership == mx::Membership::invited;
    r.marked_unread = info.marked_unread;
    r.is_space = info.is_space();
    r.muted = extras.muted;
    // For `unknown` the field stays absent, which record equality tells apart from false, so the
    // room is sent again once its state settles.
    switch (info.encryption) {
    case mx::EncryptionState::unknown:
        break;
    case mx::EncryptionState::encrypted:
        r.encrypted = true;
        break;
    case mx::EncryptionState::not_encrypted:
        r.encrypted = false;
        break;
    }
    r.unread_count = info.notification_count;
    return r;
}

std::optional<std::string> room_name_text(const mx::RoomDisplayName& name) {
    using Kind = mx::RoomDisplayName::Kind;
    // Names {Anna} with no others become "Anna" when calculated, and "Conversazione vuota (prima
    // con Anna)" for `empty_was`. `empty` returns nothing, and `room_summary_record` then passes
    // the room ID along with the missing name.
    switch (name.kind) {
    case Kind::named:
    case Kind::alias:
        return name.text;
    case Kind::calculated:
        return join_italian(name.names, name.others);
    case Kind::empty_was:
        return "Conversazione vuota (prima con " + join_italian(name.names, name.others) + ")";
    case Kind::empty:
        break;
    }
    return std::nullopt;
}

boost::asio::awaitable<SummaryTimelines> open_summary_timelines(const std::vector<mx::Room>& rooms,
                                                                TimelineCache& cache) {
    SummaryTimelines timelines;
    // The timelines are opened one after another, each awaited before the next begins. The room is
    // read again after the wait, so `rooms` has to outlive the whole coroutine.
    for (const auto& room : rooms) {
        if (!counts_receipts(room.info()))
            continue;
        auto opening = open_timeline(cache, room);
        // A room whose timeline cannot be opened just has no counts this pass.
        if (auto timeline = co_await std::move(opening))
            timelines.emplace(room.room_id(), std::move(*timeline));
    }
    co_return timelines;
}

SummaryPlan plan_summary_pass(const std::vector<std::string>& room_ids,
                              const std::optional<std::set<std::string>>& changed,
                              const SessionState& state, const mx::RoomStore& store) {
    // A pass runs after every answer, over every room listed: the store's rooms are walked
    // once, in room ID order, rather than each listed room looked up in them, and the remembered
    // records, in the same order, are walked beside them.
    const std::unordered_set<std::string_view> wanted(room_ids.begin(), room_ids.end());
    // Owns the rooms that `rooms` points into, so it must not be changed while those pointers are
    // in use. The plan takes copies of the IDs and keeps no pointer.
    const std::vector<mx::Room> known = store.rooms();
    std::vector<const mx::Room*> rooms;
    rooms.reserve(std::min(known.size(), wanted.size()));
    for (const auto& room : known)
        if (wanted.contains(room.room_id()))
            rooms.push_back(&room);
    SummaryPlan plan;
    plan.listed.reserve(rooms.size());
    for (const auto* room : rooms)
        plan.listed.push_back(room->room_id());
    plan.children = space_children_of(rooms, known);
    plan.push_rules = store.account_data("m.push_rules");
    // Compares the stored content, not the rules read from it. When it is equal, `rules_of` can
    // hand back the last pass's rules without reading them again.
    const bool rules_changed = plan.push_rules != state.summary_push_rules;
    plan.rules = rules_of(plan.push_rules, !rules_changed, state, store);
    if (!changed) {
        plan.rooms = plan.listed;
        return plan;
    }
    const mx::PushRuleSet& rules = *plan.rules;
    static const std::vector<std::string> no_children;
    // Moves forward only, which works because `listed` and the remembered map both ascend by room
    // ID. With a and c remembered and a, b, c listed, the cursor stops at c for b, so b counts as
    // new, and is still there when c comes up.
    auto remembered = state.last_summaries.begin();
    for (const auto& id : plan.listed) {
        while (remembered != state.last_summaries.end() && remembered->first < id)
            ++remembered;
        if (remembered == state.last_summaries.end() || remembered->first != id ||
            changed->contains(id)) {
            plan.rooms.push_back(id);
            continue;
        }
        const RoomSummaryRecord& record = remembered->second;
        const auto children = plan.children.find(id);
        const auto& now_children = children == plan.children.end() ? no_children : children->second;
        // A room without an entry in `children` is compared as having an empty list, so a space
        // that lost its last child is taken again. Mutes are looked up only when the rules'
        // content changed, since otherwise they cannot differ because of the rules.
        if (now_children != record.space_children ||
            (rules_changed && muted_in(rules, id) != record.muted))
            plan.rooms.push_back(id);
    }
    return plan;
}

std::vector<SessionEvent> summarize_store_rooms(SummaryPlan plan, SessionState& state,
                                                const mx::RoomStore& store,
                                                const SummaryTimelines& timelines) {
    // `plan_summary_pass` already fills in the rules. A plan that arrives without them gets them
    // here, by the same test for reuse.
    if (!plan.rules)
        plan.rules =
            rules_of(plan.push_rules, plan.push_rules == state.summary_push_rules, state, store);
    const mx::PushRuleSet& rules = *plan.rules;
    SummaryMap fresh;
    for (const auto& id : plan.rooms) {
        const auto room = store.room(id);
        // A room that left the store after planning gets no new record. It is still in
        // `plan.listed`, so its remembered record stays and no removal is sent in this pass.
        if (!room)
            continue;
        const mx::RoomInfo& info = room->info();
        RoomSummaryExtras extras;
        // Asked again on the room as the store holds it now, because it may have grown or been
        // left while the timelines were opening.
        if (counts_receipts(info))
            if (const auto it = timelines.find(id); it != timelines.end())
                extras.receipt_counts = receipt_counts(*it->second, store.own_user_id());
        if (auto it = plan.children.find(id); it != plan.children.end())
            extras.space_children = it->second;
        extras.muted = muted_in(rules, id);
        fresh.insert_or_assign(id, room_summary_record(*room, state.account_id, std::move(extras)));
    }
    // Counts the records made, whether or not they turn out to differ from the remembered ones.
    state.summarized_rooms += fresh.size();
    // Content and rules are stored together, so that the next pass finding equal content can reuse
    // rules that belong to it.
    state.summary_push_rules = std::move(plan.push_rules);
    state.summary_rules = std::move(plan.rules);

    // Has to come before the merge below, after which each fresh record would equal its remembered
    // one and no update would be sent.
    std::vector<SessionEvent> events = changed_summaries(fresh, state.last_summaries);
    // Hashed rather than sorted: a pass runs after every answer, over every room listed.
    std::unordered_set<std::string_view> listed(plan.listed.begin(), plan.listed.end());
    // `fresh` holds only the rooms taken again, so a remembered room missing from it may merely be
    // unchanged. Removal is therefore decided by `plan.listed`, not by `removed_rooms`.
    for (auto it = state.last_summaries.begin(); it != state.last_summaries.end();) {
        if (listed.contains(it->first)) {
            ++it;
            continue;
        }
        // The event is built before the erase, which destroys the record it takes the room and
        // account from.
        events.emplace_back(session_event::RoomRemoved{it->second.room_id, it->second.account_id});
        it = state.last_summaries.erase(it);
    }
    // Merged record by record rather than replacing the map, which would forget the rooms this
    // pass skipped.
    for (auto& [id, record] : fresh)
        state.last_summaries.insert_or_assign(id, std::move(record));
    return events;
}

// No value means there was no client or store to ask; an empty list means the pass ran and found
// nothing to send.
boost::asio::awaitable<std::optional<std::vector<SessionEvent>>>
summarize_rooms(const std::vector<std::string>& room_ids, SessionState& state,
                std::optional<std::set<std::string>> changed) {
    const auto& client = state.account.client;
    if (!client)
        co_return std::nullopt;
    const auto store = client->rooms();
    if (!store)
        co_return std::nullopt;
    SummaryPlan plan = plan_summary_pass(room_ids, changed, state, *store);
    // Kept here: the coroutine holds on to the rooms it is given until it is done with them.
    const std::vector<mx::Room> rooms = store_rooms(plan.rooms, *store);
    auto opening = open_summary_timelines(rooms, *state.timelines);
    // The pass can be suspended here. Afterwards `summarize_store_rooms` runs without a further
    // wait and compares against the remembered records as they are then, not as they were when the
    // plan was made.
    const SummaryTimelines timelines = co_await std::move(opening);
    co_return summarize_store_rooms(std::move(plan), state, *store, timelines);
}

boost::asio::awaitable<std::optional<std::vector<SessionEvent>>>
list_room_summaries(SessionState& state) {
    const auto& client = state.account.client;
    if (!client)
        co_return std::nullopt;
    const auto store = client->rooms();
    if (!store)
        co_return std::nullopt;
    // Has to live until the pass below is awaited to its end: `summarize_rooms` takes the list by
    // reference and, as an awaitable, does not start running until it is awaited.
    std::vector<std::string> room_ids;
    for (const auto& room : store->rooms())
        room_ids.push_back(room.room_id());
    // No `changed` is given, so every room is summarized again, and remembered rooms the store no
    // longer has are reported as removed.
    auto summarizing = summarize_rooms(room_ids, state);
    co_return co_await std::move(summarizing);
}

} // namespace pomeli::engine
