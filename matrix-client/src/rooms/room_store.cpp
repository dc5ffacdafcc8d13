// The rooms store: loading the rooms kept in the state store, and applying sync answers to them
// through the caller's transaction, with what the handles read following only its commit.
#include "matrix-client/src/rooms/room_store.hpp"

#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/rooms/room_entry.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/sync/sliding_sync_response.hpp"
#include "matrix-client/src/timeline/redaction.hpp"
#include "matrix-client/src/timeline/timeline.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace pomeli::mx {
namespace {

using Json = nlohmann::json;

// The global account data, all types in one value: read whole at start, and small.
constexpr std::string_view account_data_key = "rooms.account_data";

std::optional<std::string> string_member(const Json& object, std::string_view key) {
    const auto* value = json_member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// A state event's place in the room's state; nothing for an event that is not state.
std::optional<std::pair<std::string, std::string>> state_key_of(const Json& event) {
    auto type = string_member(event, "type");
    auto key = string_member(event, "state_key");
    if (!type || !key)
        return std::nullopt;
    return std::pair{std::move(*type), std::move(*key)};
}

// The room's version as its create event says, "1" when it does not; "" before the event is known,
// which the redaction rules take for the newest version.
std::string room_version(const RoomData& data) {
    const auto create = data.state->find({"m.room.create", ""});
    if (create == data.state->end())
        return {};
    const auto* content = json_member(create->second, "content");
    return content ? string_member(*content, "room_version").value_or("1") : "1";
}

// The latest event is kept without the events that change it, so a redaction or an edit of it
// changes it where it is kept; otherwise the room list would go on showing what its sender took
// back or changed.
void change_latest_event(RoomData& data, const Json& raw, const TimelineEvent& event) {
    auto& latest = *data.latest_event;
    const auto target = redaction_target(raw);
    if (!target) {
        bundle_edit(latest, event);
        return;
    }
    if (*target == latest.event_id) {
        latest = redacted_event(std::move(latest), event, room_version(data));
        return;
    }
    // A redacted edit no longer changes the message; the edit before it is not kept, so the
    // message shows as it was sent.
    if (const auto edit = bundled_edit(latest); edit && edit->event_id == *target)
        latest.unsigned_data["m.relations"].erase("m.replace");
}

// Changes the state only where the event differs from the one held, so that an answer repeating
// the state leaves it shared with the data before it.
template <class Event>
void set_state(RoomData& data, std::pair<std::string, std::string> key, Event&& event) {
    if (const auto held = data.state->find(key); held != data.state->end() && held->second == event)
        return;
    data.state.edit().insert_or_assign(std::move(key), std::forward<Event>(event));
}

// What one answer did to a room's timeline, for the commit to pass on.
struct TimelineDelta {
    bool reset = false;
    std::vector<TimelineEvent> added;
};

// `Room` is `SlidingRoom` when the answer's state events are ours to take: they are moved into
// the room's state rather than copied. The timeline is only read either way.
template <class Room>
void apply_sliding_room(RoomData& data, Room& room, const std::string& own_user_id,
                        TimelineDelta& delta) {
    // A list that asks for no events still moves a room on the events it did not send: the last
    // message held is then no longer the last, and showing it would tell the user something old
    // as the room's news.
    const bool overtaken = room.timeline.empty() && room.bump_stamp && data.bump_stamp &&
                           *room.bump_stamp != *data.bump_stamp;
    if (overtaken) {
        data.latest_event.reset();
        data.latest_event_unknown = true;
    }
    // A room listed for the first time without its events.
    if (!data.membership && room.timeline.empty())
        data.latest_event_unknown = true;
    if (!room.timeline.empty())
        data.latest_event_unknown = false;
    if (room.initial) {
        // Everything the room answer carries is replaced; what came through the extensions
        // (account data, receipts) is not part of it, and the last message stays the last one
        // until a newer one arrives.
        RoomData fresh;
        fresh.room_id = data.room_id;
        fresh.account_data = std::move(data.account_data);
        fresh.receipts = std::move(data.receipts);
        fresh.latest_event = std::move(data.latest_event);
        fresh.latest_event_unknown = data.latest_event_unknown;
        fresh.history_members = std::move(data.history_members);
        data = std::move(fresh);
        delta.reset = true;
    }
    if (room.name)
        data.server_name = *room.name;
    if (room.avatar)
        data.server_avatar = *room.avatar;
    if (room.heroes) {
        data.heroes.clear();
        for (const auto& hero : *room.heroes)
            data.heroes.push_back({hero.user_id, hero.display_name, hero.avatar_url});
    }
    if (room.is_dm)
        data.is_dm = room.is_dm;
    if (room.joined_count)
        data.joined_count = room.joined_count;
    if (room.invited_count)
        data.invited_count = room.invited_count;
    if (room.notification_count)
        data.notification_count = *room.notification_count;
    if (room.highlight_count)
        data.highlight_count = *room.highlight_count;
    if (room.bump_stamp)
        data.bump_stamp = room.bump_stamp;

    // After a gap the server no longer sends every membership change, so the members known from
    // before may be stale: only the account's own membership is kept.
    if (room.limited && !room.initial) {
        const auto stale = [&](const auto& entry) {
            return entry.first.first == "m.room.member" && entry.first.second != own_user_id;
        };
        if (std::ranges::any_of(*data.state, stale))
            std::erase_if(data.state.edit(), stale);
    }
    if (room.stripped_state) {
        for (auto& event : *room.stripped_state) {
            auto key = state_key_of(event);
            const auto* content = json_member(event, "content");
            if (key && content && content->is_object())
                set_state(data, std::move(*key), std::move(event));
        }
        // An invite's stripped state is all the client learns of the room before joining.
        data.state_complete = true;
    }
    for (auto& event : room.required_state) {
        auto key = state_key_of(event);
        if (!key)
            continue;
        const auto* content = json_member(event, "content");
        if (content && content->is_object())
            set_state(data, std::move(*key), std::move(event));
        else if (data.state->contains(*key))
            data.state.edit().erase(*key); // a stub: the state is gone
    }
    if (room.initial)
        data.state_complete = true;

    if (room.limited && !delta.reset) {
        data.recent.clear();
        delta.reset = true;
    }
    for (const auto& raw : std::as_const(room.timeline)) {
        auto event = read_timeline_event(raw);
        if (!event)
            continue;
        // Sent again after a reconnection: already in place.
        if (std::ranges::any_of(
                data.recent, [&](const auto& known) { return known->event_id == event->event_id; }))
            continue;
        if (auto key = state_key_of(raw); key && json_member(raw, "content"))
            set_state(data, std::move(*key), raw);
        if (data.latest_event)
            change_latest_event(data, raw, *event);
        if (is_latest_event_candidate(*event))
            data.latest_event = *event;
        data.recent.push_back(*event);
        delta.added.push_back(std::move(*event));
    }
    while (data.recent.size() > recent_events_kept)
        data.recent.pop_front();

    if (room.membership) {
        if (auto membership = membership_from_text(*room.membership))
            data.membership = membership;
    } else if (const auto own = data.state->find({"m.room.member", own_user_id});
               own != data.state->end()) {
        const auto* content = json_member(own->second, "content");
        if (auto membership =
                content ? membership_from_text(string_member(*content, "membership").value_or(""))
                        : std::nullopt)
            data.membership = membership;
    }
    // Listed by the server without a word about membership: a room the account is in.
    if (!data.membership)
        data.membership = Membership::joined;
}

void apply_receipts(RoomData& data, const Json& event) {
    const auto* content = json_member(event, "content");
    if (!content || !content->is_object())
        return;
    for (const auto& [event_id, by_type] : content->items()) {
        if (!by_type.is_object())
            continue;
        for (const auto& [type_name, type] :
             {std::pair{"m.read", ReceiptType::read},
              std::pair{"m.read.private", ReceiptType::read_private}}) {
            const auto* users = json_member(by_type, type_name);
            if (!users || !users->is_object())
                continue;
            for (const auto& [user_id, details] : users->items()) {
                Receipt receipt{event_id, user_id, type, {}, std::nullopt};
                if (const auto* ts = json_member(details, "ts"))
                    receipt.ts = json_unsigned(*ts);
                if (auto thread = string_member(details, "thread_id"))
                    receipt.thread = *thread == "main" ? ReceiptThread::main()
                                                       : ReceiptThread::thread(std::move(*thread));
                ReceiptKey key{user_id, type, receipt.thread};
                data.receipts.insert_or_assign(std::move(key), std::move(receipt));
            }
        }
    }
}

bool same_context(const RoomContext& a, const RoomContext& b) {
    return a.own_user_id == b.own_user_id && a.direct == b.direct;
}

// A room's information as an apply worked it out, so the commit need not work it out again.
struct Derived {
    RoomInfo info;
    std::map<std::string, RoomMember, std::less<>> members;
};

} // namespace

// What applies wrote through a transaction still open, published when it commits.
struct RoomStore::Pending {
    std::map<std::string, RoomData, std::less<>> rooms;
    std::map<std::string, TimelineDelta> timelines;
    std::optional<std::map<std::string, Json, std::less<>>> account_data;
    // Of `rooms`, under `derived_context`; a room missing here is worked out at the commit.
    std::map<std::string, Derived, std::less<>> derived;
    RoomContext derived_context;
};

RoomStore::RoomStore(Made, std::string own_user_id) : own_user_id_(std::move(own_user_id)) {}

RoomStore::~RoomStore() = default;

std::expected<std::shared_ptr<RoomStore>, Error> RoomStore::load(const StateStore& store,
                                                                 std::string own_user_id) {
    auto result = std::make_shared<RoomStore>(Made{}, std::move(own_user_id));
    auto stored_account_data = store.get(account_data_key);
    if (!stored_account_data)
        return std::unexpected(stored_account_data.error());
    if (*stored_account_data) {
        const auto bytes = (*stored_account_data)->bytes();
        const auto all = Json::from_msgpack(bytes.begin(), bytes.end(), true, false);
        if (!all.is_object())
            return std::unexpected(
                Error::make(ErrorKind::store_damaged, "stored account data does not read"));
        for (const auto& [type, content] : all.items())
            result->account_data_.emplace(type, content);
    }
    auto records = store.load_room_records();
    if (!records)
        return std::unexpected(records.error());
    const auto context = result->context();
    for (const auto& record : *records) {
        auto data = read_room_record(record.bytes());
        if (!data)
            return std::unexpected(data.error());
        auto entry = std::make_shared<RoomEntry>();
        entry->data = std::move(*data);
        derive_room(entry->data, context, entry->info, entry->members);
        entry->info_updates.set(entry->info);
        result->rooms_.insert_or_assign(entry->data.room_id, std::move(entry));
    }
    return result;
}

void RoomStore::set_own_user_id(std::string user_id) {
    if (user_id == own_user_id_)
        return;
    own_user_id_ = std::move(user_id);
    // Names leave the account out, so every room's name may read differently now.
    const auto context = this->context();
    for (auto& [room_id, entry] : rooms_) {
        derive_room(entry->data, context, entry->info, entry->members);
        entry->info_updates.set(entry->info);
    }
}

RoomContext RoomStore::context() const {
    RoomContext context{own_user_id_, {}};
    if (const auto direct = account_data_.find("m.direct"); direct != account_data_.end())
        context.direct = read_direct_rooms(direct->second);
    return context;
}

std::vector<Room> RoomStore::rooms() const {
    std::vector<Room> out;
    out.reserve(rooms_.size());
    for (const auto& [id, entry] : rooms_)
        if (entry->data.membership)
            out.emplace_back(shared_from_this(), entry);
    return out;
}

std::optional<Room> RoomStore::room(std::string_view room_id) const {
    const auto found = rooms_.find(room_id);
    if (found == rooms_.end() || !found->second->data.membership)
        return std::nullopt;
    return Room(shared_from_this(), found->second);
}

std::optional<nlohmann::json> RoomStore::account_data(std::string_view type) const {
    const auto found = account_data_.find(type);
    if (found == account_data_.end())
        return std::nullopt;
    return found->second;
}

std::expected<RoomChanges, Error> RoomStore::apply(StateStore& store, StoreTransaction& transaction,
                                                   const SlidingSyncResponse& response) {
    return apply_answer(store, transaction, response);
}

std::expected<RoomChanges, Error> RoomStore::apply(StateStore& store, StoreTransaction& transaction,
                                                   SlidingSyncResponse&& response) {
    return apply_answer(store, transaction, response);
}

template <class Response>
std::expected<RoomChanges, Error>
RoomStore::apply_answer(StateStore& store, StoreTransaction& transaction, Response& response) {
    if (!store.is_written_by(transaction))
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "the transaction is not on the state store"));
    // One transaction is open on the store at a time, so whatever is pending is this one's.
    const bool first_in_transaction = !pending_;
    auto pending = pending_ ? *pending_ : Pending{};

    RoomChanges changes;
    const auto old_context = [&] {
        auto context = this->context();
        if (pending.account_data)
            if (const auto direct = pending.account_data->find("m.direct");
                direct != pending.account_data->end())
                context.direct = read_direct_rooms(direct->second);
        return context;
    }();

    // Global account data.
    auto account_data = pending.account_data ? *pending.account_data : account_data_;
    if (response.extensions.account_data) {
        for (const auto& event : response.extensions.account_data->global) {
            auto type = string_member(event, "type");
            const auto* content = json_member(event, "content");
            if (!type || !content || !content->is_object())
                continue;
            auto& slot = account_data[*type];
            if (slot == *content)
                continue;
            slot = *content;
            changes.account_data.push_back(*type);
        }
    }
    std::ranges::sort(changes.account_data);
    auto new_context = old_context;
    if (std::ranges::binary_search(changes.account_data, std::string("m.direct")))
        new_context.direct = read_direct_rooms(account_data["m.direct"]);

    // The rooms this answer touches: their latest data before it, and what it makes of them.
    struct Touched {
        // Read in place, from the staged or committed data that stays as it is through the
        // answer, or from `unknown` for a room new to the store.
        const RoomData* before = nullptr;
        RoomData after;
        RoomData unknown;
        // What the handles show now, when `before` is exactly that: no need to work it out again.
        const RoomEntry* committed = nullptr;
        // Unknown before this answer: nothing to compare with.
        bool fresh = false;
    };
    std::map<std::string, Touched, std::less<>> touched;
    const auto data_of = [&](const std::string& room_id) -> RoomData& {
        if (auto found = touched.find(room_id); found != touched.end())
            return found->second.after;
        auto& slot = touched.try_emplace(room_id).first->second;
        if (auto staged = pending.rooms.find(room_id); staged != pending.rooms.end()) {
            slot.before = &staged->second;
        } else if (auto known = rooms_.find(room_id); known != rooms_.end()) {
            slot.before = &known->second->data;
            if (!pending.account_data)
                slot.committed = known->second.get();
        } else {
            slot.unknown.room_id = room_id;
            slot.before = &slot.unknown;
            slot.fresh = true;
        }
        slot.after = *slot.before;
        return slot.after;
    };
    std::map<std::string, TimelineDelta> deltas;
    for (auto& [room_id, room] : response.rooms)
        apply_sliding_room(data_of(room_id), room, own_user_id_, deltas[room_id]);
    if (response.extensions.account_data) {
        for (const auto& [room_id, events] : response.extensions.account_data->rooms) {
            for (const auto& event : events) {
                auto type = string_member(event, "type");
                const auto* content = json_member(event, "content");
                if (type && content && content->is_object())
                    data_of(room_id).account_data.insert_or_assign(std::move(*type), *content);
            }
        }
    }
    for (const auto& [room_id, event] : response.extensions.receipts)
        apply_receipts(data_of(room_id), event);
    // A change of m.direct may change any room's flag.
    if (old_context.direct != new_context.direct) {
        std::set<std::string, std::less<>> affected;
        for (const auto& [room_id, users] : old_context.direct)
            affected.insert(room_id);
        for (const auto& [room_id, users] : new_context.direct)
            affected.insert(room_id);
        for (const auto& room_id : affected)
            if (rooms_.contains(room_id) || pending.rooms.contains(room_id))
                data_of(room_id);
    }

    // Worked out under another context, what earlier applies of the transaction left would be
    // wrong now.
    if (!same_context(pending.derived_context, new_context)) {
        pending.derived.clear();
        pending.derived_context = new_context;
    }
    for (auto& [room_id, room] : touched) {
        const auto& before = *room.before;
        auto& data = room.after;
        auto& delta = deltas[room_id];
        Derived derived;
        derive_room(data, new_context, derived.info, derived.members);
        RoomChange change;
        if (room.fresh) {
            // Its data was empty, so any membership is news and it had no members; without a
            // membership it is not listed and the change is nobody's.
            change.info = data.membership.has_value();
            change.members = !derived.members.empty();
        } else {
            RoomInfo old_derived_info;
            std::map<std::string, RoomMember, std::less<>> old_derived_members;
            if (!room.committed)
                derive_room(before, old_context, old_derived_info, old_derived_members);
            const auto& old_info = room.committed ? room.committed->info : old_derived_info;
            const auto& old_members =
                room.committed ? room.committed->members : old_derived_members;
            change.info = old_info != derived.info || before.membership != data.membership;
            change.members = old_members != derived.members;
        }
        change.receipts = before.receipts != data.receipts;
        change.timeline = delta.reset || !delta.added.empty();
        if (before != data) {
            if (auto written = store.put_room_record(room_id, write_room_record(data)); !written)
                return std::unexpected(written.error());
        }
        auto& timeline = pending.timelines[room_id];
        if (delta.reset)
            timeline = TimelineDelta{true, {}};
        timeline.added.insert(timeline.added.end(), delta.added.begin(), delta.added.end());
        change.new_events = std::move(delta.added);
        // A room seen only through the extensions is kept for later but is nobody's news yet.
        const bool listed = data.membership.has_value();
        if (listed && (change.info || change.members || change.receipts || change.timeline))
            changes.rooms.emplace(room_id, std::move(change));
        pending.derived.insert_or_assign(room_id, std::move(derived));
        pending.rooms.insert_or_assign(room_id, std::move(data));
    }
    if (!changes.account_data.empty()) {
        Json all = Json::object();
        for (const auto& [type, content] : account_data)
            all[type] = content;
        const auto bytes = Json::to_msgpack(all);
        if (auto written = store.put(account_data_key, bytes); !written)
            return std::unexpected(written.error());
        pending.account_data = std::move(account_data);
    }

    pending_ = std::make_shared<Pending>(std::move(pending));
    if (first_in_transaction) {
        transaction.on_end([weak = weak_from_this()](bool committed) {
            if (auto self = weak.lock())
                self->finish(committed);
        });
    }
    return changes;
}

namespace {

// Whether a member event from history may take the place of `held`: never over an event that
// is at least as recent, nor over one whose age is not known.
bool history_member_replaces(const Json& held, const Json& incoming) {
    if (string_member(held, "event_id") == string_member(incoming, "event_id"))
        return false;
    const auto* held_ts = json_member(held, "origin_server_ts");
    const auto* incoming_ts = json_member(incoming, "origin_server_ts");
    const auto held_ms = held_ts ? json_unsigned(*held_ts) : std::nullopt;
    const auto incoming_ms = incoming_ts ? json_unsigned(*incoming_ts) : std::nullopt;
    return held_ms && incoming_ms && *incoming_ms > *held_ms;
}

// A member content that names its user: joined, invited or knocking.
bool carries_profile(const Json& content) {
    const auto membership = membership_from_text(string_member(content, "membership").value_or(""));
    return membership == Membership::joined || membership == Membership::invited ||
           membership == Membership::knocked;
}

} // namespace

std::expected<bool, Error> RoomStore::apply_history_members(StateStore& store,
                                                            StoreTransaction& transaction,
                                                            std::string_view room_id,
                                                            const Json& events) {
    if (!store.is_written_by(transaction))
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "the transaction is not on the state store"));
    if (!events.is_array())
        return false;
    const bool first_in_transaction = !pending_;
    auto pending = pending_ ? *pending_ : Pending{};
    RoomData data;
    if (auto staged = pending.rooms.find(room_id); staged != pending.rooms.end())
        data = staged->second;
    else if (auto known = rooms_.find(room_id); known != rooms_.end())
        data = known->second->data;
    else
        return false;
    if (!data.membership)
        return false;

    bool changed = false;
    for (const auto& event : events) {
        auto key = state_key_of(event);
        const auto* content = json_member(event, "content");
        if (!key || key->first != "m.room.member" || key->second == own_user_id_ || !content ||
            !content->is_object())
            continue;
        // Leaving and bans carry no profile; the one the user had until then is the content
        // they replaced, and it is what names their earlier events.
        const auto* profile = content;
        if (!carries_profile(*profile)) {
            const auto* unsigned_data = json_member(event, "unsigned");
            profile = unsigned_data ? json_member(*unsigned_data, "prev_content") : nullptr;
            if (!profile || !profile->is_object() || !carries_profile(*profile))
                continue;
        }
        auto& history = data.history_members;
        if (const auto it = history.find(key->second);
            it != history.end() && !history_member_replaces(it->second, event))
            continue;
        Json kept = event;
        kept["content"] = *profile;
        history.insert_or_assign(std::move(key->second), std::move(kept));
        changed = true;
    }
    if (!changed)
        return false;
    if (auto written = store.put_room_record(data.room_id, write_room_record(data)); !written)
        return std::unexpected(written.error());
    const std::string id = data.room_id;
    pending.rooms.insert_or_assign(id, std::move(data));
    pending_ = std::make_shared<Pending>(std::move(pending));
    if (first_in_transaction) {
        transaction.on_end([weak = weak_from_this()](bool committed) {
            if (auto self = weak.lock())
                self->finish(committed);
        });
    }
    return true;
}

void RoomStore::finish(bool committed) {
    auto pending = std::exchange(pending_, nullptr);
    if (!committed || !pending)
        return;
    const auto old_direct = context().direct;
    if (pending->account_data)
        account_data_ = std::move(*pending->account_data);
    const auto context = this->context();
    const bool direct_changed = context.direct != old_direct;
    // The entries of the pending rooms, in the same (room ID) order: the steps below walk them
    // beside the other pending maps rather than look each room up again.
    std::vector<RoomEntry*> entries;
    entries.reserve(pending->rooms.size());
    for (auto& [room_id, data] : pending->rooms) {
        auto& entry = rooms_[room_id];
        if (!entry)
            entry = std::make_shared<RoomEntry>();
        entry->data = std::move(data);
        entries.push_back(entry.get());
    }
    const bool derived_fits = same_context(pending->derived_context, context);
    auto next_derived = pending->derived.begin();
    const auto derived_of = [&](const std::string& room_id) {
        if (!derived_fits)
            return pending->derived.end();
        while (next_derived != pending->derived.end() && next_derived->first < room_id)
            ++next_derived;
        if (next_derived != pending->derived.end() && next_derived->first == room_id)
            return next_derived;
        return pending->derived.find(room_id);
    };
    const auto refresh = [&](const std::string& room_id, RoomEntry& entry) {
        const auto derived = derived_of(room_id);
        if (derived != pending->derived.end()) {
            entry.info = std::move(derived->second.info);
            entry.members = std::move(derived->second.members);
        } else {
            derive_room(entry.data, context, entry.info, entry.members);
        }
        entry.info_updates.set(entry.info);
    };
    if (direct_changed) {
        for (auto& [room_id, entry] : rooms_)
            refresh(room_id, *entry);
    } else {
        auto entry = entries.begin();
        for (const auto& [room_id, data] : pending->rooms)
            refresh(room_id, **entry++);
    }
    auto next_room = pending->rooms.begin();
    std::size_t next_index = 0;
    const auto entry_of = [&](const std::string& room_id) -> RoomEntry* {
        while (next_room != pending->rooms.end() && next_room->first < room_id) {
            ++next_room;
            ++next_index;
        }
        if (next_room != pending->rooms.end() && next_room->first == room_id)
            return entries[next_index];
        const auto known = rooms_.find(room_id);
        return known == rooms_.end() ? nullptr : known->second.get();
    };
    for (auto& [room_id, delta] : pending->timelines) {
        RoomEntry* entry = entry_of(room_id);
        if (entry == nullptr)
            continue;
        if (entry->timeline)
            entry->timeline->update(entry->data, delta.reset, delta.added);
        std::erase_if(entry->thread_timelines, [&](auto& thread) {
            auto timeline = thread.second.lock();
            if (timeline)
                timeline->update(entry->data, delta.reset, delta.added);
            return !timeline;
        });
    }
}

} // namespace pomeli::mx
