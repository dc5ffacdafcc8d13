// Building a timeline's items: the events of its focus out of the event cache (or, without one,
// the recent events sync delivered), with what relates to each aggregated onto it, and sending
// subscribers only what changed.
#include "matrix-client/src/timeline/timeline.hpp"

#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/rooms/room_entry.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"
#include "matrix-client/src/timeline/timeline_relations.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace pomeli::mx {
using namespace timeline_relations;

namespace {

// The start marker's key among the event IDs, which can never be empty.
const std::string start_marker_key;

// Above this many element moves, one reset costs a follower less than the inserts would.
constexpr std::size_t max_insert_moves = 2'000'000;

// Events that change another event instead of showing on their own.
bool is_aggregated(const TimelineEvent& event) {
    return has_rel(event, "m.replace") || has_rel(event, "m.annotation") ||
           event.type == "m.room.redaction" || event.type == "m.reaction";
}

// Replies in a thread show in the thread, not in the room's own timeline.
bool in_live_timeline(const TimelineEvent& event) {
    return !has_rel(event, "m.thread");
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = json_member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// For each item, the receipts that sit on it: a user's latest receipt of either type in this
// timeline, where "latest" is the position of its event.
// The items are `head` followed by `tail`.
std::vector<std::vector<Receipt>> receipts_by_item(std::span<const TimelineItem> head,
                                                   std::span<const TimelineItem> tail,
                                                   const RoomData& data,
                                                   const std::optional<std::string>& thread_root) {
    const auto counts = [&](const ReceiptThread& thread) {
        if (thread_root)
            return thread.kind == ReceiptThread::Kind::unthreaded ||
                   (thread.kind == ReceiptThread::Kind::thread && thread.root == *thread_root);
        return thread.kind != ReceiptThread::Kind::thread;
    };
    const std::size_t count = head.size() + tail.size();
    const auto at_index = [&](std::size_t i) -> const TimelineItem& {
        return i < head.size() ? head[i] : tail[i - head.size()];
    };
    std::unordered_map<std::string_view, std::size_t> position;
    for (std::size_t i = 0; i < count; ++i)
        if (!at_index(i).is_virtual())
            position.emplace(at_index(i).event.event_id, i);
    std::map<std::string_view, std::pair<std::size_t, const Receipt*>> latest; // by user
    for (const auto& [key, receipt] : data.receipts) {
        if (!counts(receipt.thread))
            continue;
        const auto at = position.find(receipt.event_id);
        if (at == position.end())
            continue;
        auto [slot, inserted] = latest.try_emplace(receipt.user_id, at->second, &receipt);
        if (!inserted && at->second > slot->second.first)
            slot->second = {at->second, &receipt};
    }
    std::vector<std::vector<Receipt>> placed(count);
    for (const auto& [user, place] : latest)
        placed[place.first].push_back(*place.second); // users in order: sorted
    return placed;
}

void place_receipts(std::vector<TimelineItem>& items, const RoomData& data,
                    const std::optional<std::string>& thread_root) {
    auto placed = receipts_by_item(items, {}, data, thread_root);
    for (std::size_t i = 0; i < items.size(); ++i)
        items[i].read_receipts = std::move(placed[i]);
}

} // namespace

struct Timeline::State {
    std::vector<TimelineItem> shown; // what the followers hold: the items as last published
    bool start_reached = false;
    std::vector<PendingEcho> echoes;
    // The events' items were not built from what the cache holds now: none built yet, or the
    // last build found the store failing.
    bool stale = true;
    // The cache's count of changes when the items were last built from it.
    std::uint64_t built_at = 0;
};

namespace {

// Echo keys among the event IDs: an event ID never starts with a control character.
std::string echo_key(const std::string& transaction_id) {
    return "\x01" + transaction_id;
}

std::vector<TimelineItem> without_echoes(std::vector<TimelineItem> items) {
    std::erase_if(items, [](const TimelineItem& item) { return item.local_echo.has_value(); });
    return items;
}

} // namespace

Timeline::Timeline(std::string room_id)
    : room_id_(std::move(room_id)), state_(std::make_unique<State>()) {}

Timeline::Timeline(std::string room_id, std::weak_ptr<const RoomEntry> room,
                   std::shared_ptr<EventCache> cache, std::optional<std::string> thread_root)
    : room_id_(std::move(room_id)), thread_root_(std::move(thread_root)), room_(std::move(room)),
      cache_(std::move(cache)), state_(std::make_unique<State>()) {}

Timeline::~Timeline() = default;

bool Timeline::start_reached() const {
    return state_->start_reached;
}

std::uint64_t Timeline::id_for(const std::string& key) {
    auto [slot, inserted] = ids_.try_emplace(key, next_id_);
    if (inserted)
        ++next_id_;
    return slot->second;
}

boost::asio::awaitable<std::expected<PaginationOutcome, Error>>
Timeline::paginate_backwards(std::size_t count) {
    if (!cache_)
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "a timeline without an event cache"));
    auto self = shared_from_this();
    auto cache = cache_;
    if (thread_root_) {
        auto paging = cache->paginate_thread_backwards(room_id_, *thread_root_, count);
        co_return co_await std::move(paging);
    }
    auto paging = cache->paginate_backwards(room_id_, count);
    co_return co_await std::move(paging);
}

namespace {

// The newest item a receipt or marker can point at: a local echo has no event the server knows.
std::optional<std::size_t> latest_remote_event(const std::vector<TimelineItem>& items) {
    for (std::size_t i = items.size(); i > 0; --i) {
        const auto& item = items[i - 1];
        if (!item.is_virtual() && !item.local_echo && !item.event.event_id.empty())
            return i - 1;
    }
    return std::nullopt;
}

} // namespace

boost::asio::awaitable<std::expected<bool, Error>> Timeline::mark_fully_read() {
    if (!cache_)
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "a timeline without an event cache"));
    auto self = shared_from_this();
    const auto& items = state_->shown;
    const auto latest_at = latest_remote_event(items);
    if (!latest_at)
        co_return false;
    const std::string event_id = items[*latest_at].event.event_id;
    if (const auto entry = room_.lock()) {
        const auto& data = entry->data.account_data;
        if (const auto marker = data.find("m.fully_read"); marker != data.end()) {
            const auto* at = json_member(marker->second, "event_id");
            for (std::size_t i = *latest_at; at && at->is_string() && i < items.size(); ++i)
                if (!items[i].is_virtual() && items[i].event.event_id == at->get<std::string>())
                    co_return false;
        }
    }
    auto sending = cache_->send_fully_read(room_id_, event_id);
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return std::unexpected(std::move(sent.error()));
    co_return true;
}

boost::asio::awaitable<std::expected<bool, Error>> Timeline::mark_as_read(ReceiptType type) {
    if (!cache_)
        co_return std::unexpected(
            Error::make(ErrorKind::invalid_input, "a timeline without an event cache"));
    auto self = shared_from_this();
    const auto& items = state_->shown;
    const auto found = latest_remote_event(items);
    if (!found)
        co_return false;
    const std::size_t latest_at = *found;
    const auto latest = items.begin() + static_cast<std::ptrdiff_t>(latest_at);
    const ReceiptThread thread =
        thread_root_ ? ReceiptThread::thread(*thread_root_) : ReceiptThread::unthreaded();

    // A public receipt at or after the event already says as much as a private one would.
    if (const auto entry = room_.lock()) {
        const std::string own = cache_->own_user_id();
        const auto covers = [&](ReceiptType held) {
            const auto found = entry->data.receipts.find(ReceiptKey{own, held, thread});
            if (found == entry->data.receipts.end())
                return false;
            for (std::size_t i = latest_at; i < items.size(); ++i)
                if (!items[i].is_virtual() && items[i].event.event_id == found->second.event_id)
                    return true;
            return false;
        };
        if (covers(type) || (type == ReceiptType::read_private && covers(ReceiptType::read)))
            co_return false;
    }
    auto sending = cache_->send_receipt(room_id_, type, latest->event.event_id, thread);
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return std::unexpected(std::move(sent.error()));
    co_return true;
}

void Timeline::update(const RoomData& data, bool reset, const std::vector<TimelineEvent>& added) {
    if (cache_) {
        // Nothing the items are built from changed in the cache since they were built (an
        // answer with receipts only): the receipts alone can have moved. New messages at the
        // live end that nothing relates to join the items as they are.
        if (!reset && !state_->stale && added.empty() && cache_->changes() == state_->built_at)
            replace_receipts(data);
        else if (reset || state_->stale || !append_plain(data, added))
            rebuild(&data);
        return;
    }
    std::vector<TimelineItem> items;
    const auto add = [&](const TimelineEvent& event) {
        if (!in_live_timeline(event))
            return;
        TimelineItem item;
        item.id = id_for(event.event_id);
        item.event = event;
        items.push_back(std::move(item));
    };
    if (reset) {
        for (const auto& event : data.recent)
            add(*event);
    } else {
        items = without_echoes(state_->shown);
        for (const auto& event : added)
            add(event);
    }
    place_receipts(items, data, thread_root_);
    append_echoes(items);
    publish(std::move(items));
}

void Timeline::refresh() {
    auto entry = room_.lock();
    rebuild(entry ? &entry->data : nullptr);
}

void Timeline::rebuild(const RoomData* data) {
    if (!cache_)
        return;
    state_->built_at = cache_->changes();
    auto chunks = cache_->room_chunks(room_id_);
    if (!chunks) {
        state_->stale = true;
        return; // the store failed: the items stay as they were until the next change
    }
    state_->stale = false;
    const auto own = cache_->own_user_id();
    const ThreadEvents* thread =
        thread_root_ ? cache_->thread_events(room_id_, *thread_root_) : nullptr;

    // Events read from the store on their own, kept while views into them live.
    std::deque<CachedEvent> read_aside;
    // Encrypted events are read as what they carry, when the hook can open them.
    std::deque<TimelineEvent> clear_events;
    std::unordered_map<std::string_view, UndecryptableInfo> undecryptable;
    std::unordered_set<std::string_view> sender_unchecked;
    const auto view = [&](const TimelineEvent& event) -> const TimelineEvent* {
        if (event.type != "m.room.encrypted" || is_redacted(event))
            return &event;
        auto clear = cache_->decrypt(room_id_, event);
        if (!clear) {
            undecryptable.emplace(
                event.event_id,
                UndecryptableInfo{string_member(event.content, "session_id").value_or(""),
                                  string_member(event.content, "sender_key").value_or(""),
                                  string_member(event.content, "algorithm").value_or("")});
            return &event;
        }
        if (clear->sender_unchecked)
            sender_unchecked.insert(event.event_id);
        auto& shown = clear_events.emplace_back(event);
        shown.type = std::move(clear->type);
        shown.content = std::move(clear->content);
        // The envelope's state key is the sender's to set, outside what was encrypted: kept, a
        // plaintext of "m.room.name" would read as the room's own state changing.
        shown.state_key.reset();
        // The relation travels outside the encryption, so the server can aggregate it.
        if (!shown.relation)
            shown.relation = read_timeline_event(to_json(shown))->relation;
        return &shown;
    };

    std::vector<const TimelineEvent*> all;
    std::size_t live_from = 0;
    bool has_gap = false;
    for (const auto& chunk : **chunks) {
        if (chunk.gap) {
            has_gap = true;
            live_from = all.size();
            continue;
        }
        for (const auto& cached : chunk.events)
            all.push_back(view(cached.event));
    }
    const std::size_t room_events = all.size();
    Aggregation aggregation;
    for (const auto* event : all)
        aggregation.add(*event);
    if (thread) {
        const auto add = [&](const CachedEvent& cached) {
            if (aggregation.find(cached.event.event_id))
                return;
            all.push_back(view(cached.event));
            aggregation.add(*all.back());
        };
        if (thread->root)
            add(*thread->root);
        for (const auto& cached : thread->events)
            add(cached);
    }

    std::vector<const TimelineEvent*> focus;
    bool start = false;
    if (thread_root_) {
        const auto* root = aggregation.find(*thread_root_);
        // A root older than the room's events read so far heads its thread all the same.
        if (auto stored =
                root ? std::nullopt
                     : cache_->find_event(room_id_, *thread_root_).value_or(std::nullopt)) {
            all.push_back(view(read_aside.emplace_back(std::move(*stored)).event));
            aggregation.add(*all.back());
            root = all.back();
        }
        if (root)
            focus.push_back(root);
        if (const auto found = aggregation.replies.find(*thread_root_);
            found != aggregation.replies.end()) {
            auto replies = found->second;
            std::ranges::stable_sort(replies, {}, &TimelineEvent::origin_server_ts);
            for (const auto* reply : replies)
                if (!is_aggregated(*reply))
                    focus.push_back(reply);
        }
        start = thread && thread->exhausted;
    } else {
        for (std::size_t i = live_from; i < room_events; ++i)
            if (!is_aggregated(*all[i]) && in_live_timeline(*all[i]))
                focus.push_back(all[i]);
        start = room_events > 0 && !has_gap && !cache_->has_unread_chunks(room_id_);
    }

    std::vector<TimelineItem> items;
    items.reserve(focus.size() + 1);
    if (start) {
        TimelineItem marker;
        marker.id = id_for(start_marker_key);
        marker.kind = TimelineItem::Kind::timeline_start;
        items.push_back(std::move(marker));
    }
    for (const auto* event : focus) {
        TimelineItem item;
        item.id = id_for(event->event_id);
        item.event = *event;
        item.own = event->sender == own;
        item.redacted = is_redacted(*event);
        if (const auto found = undecryptable.find(event->event_id); found != undecryptable.end())
            item.undecryptable = found->second;
        item.sender_unchecked = sender_unchecked.contains(event->event_id);
        if (!item.redacted) {
            item.edit = latest_edit(*event, aggregation);
            item.reactions = reaction_groups(*event, aggregation, own);
            item.thread_summary = thread_summary(*event, aggregation);
        }
        if (event->relation) {
            const auto& relation = *event->relation;
            if (relation.rel_type == "m.thread")
                item.thread_root = relation.event_id;
            // In a thread, a reply to the previous message that only exists for older clients
            // answers nothing.
            const bool fallback = relation.rel_type == "m.thread" && relation.is_falling_back;
            if (relation.in_reply_to && !fallback && !item.redacted) {
                ReplyDetails reply{*relation.in_reply_to, std::nullopt};
                if (const auto* replied = aggregation.find(*relation.in_reply_to))
                    reply.event = *replied;
                else if (auto stored = cache_->find_event(room_id_, *relation.in_reply_to);
                         stored && *stored)
                    // An older message than the room's events read so far.
                    reply.event = *view(read_aside.emplace_back(std::move(**stored)).event);
                item.in_reply_to = std::move(reply);
            }
        }
        items.push_back(std::move(item));
    }
    if (data)
        place_receipts(items, *data, thread_root_);
    state_->start_reached = start;
    append_echoes(items);
    publish(std::move(items));
}

void Timeline::replace_receipts(const RoomData& data) {
    auto& shown = state_->shown;
    std::size_t events = shown.size();
    while (events > 0 && shown[events - 1].local_echo)
        --events;
    auto placed = receipts_by_item(std::span(shown).first(events), {}, data, thread_root_);
    set_receipts(events, placed);
}

void Timeline::set_receipts(std::size_t count, std::vector<std::vector<Receipt>>& placed) {
    auto& shown = state_->shown;
    for (std::size_t i = 0; i < count; ++i) {
        if (shown[i].read_receipts == placed[i])
            continue;
        TimelineItem item = shown[i];
        item.read_receipts = std::move(placed[i]);
        items_.set(i, item);
        shown[i] = std::move(item);
    }
}

bool Timeline::append_plain(const RoomData& data, const std::vector<TimelineEvent>& added) {
    // Only the latest answer may have changed the cache since the items were built.
    if (thread_root_ || added.empty() || cache_->changes_before_sync() != state_->built_at)
        return false;
    std::unordered_set<std::string_view> new_ids;
    for (const auto& event : added)
        new_ids.insert(event.event_id);
    auto chunks = cache_->room_chunks(room_id_);
    if (!chunks)
        return false;
    // The room's events as a build reads them: nothing may relate to the new ones, and the
    // events after the latest gap are the room's timeline.
    std::vector<const TimelineEvent*> live;
    std::size_t room_events = 0;
    bool has_gap = false;
    for (const auto& chunk : **chunks) {
        if (chunk.gap) {
            has_gap = true;
            live.clear();
            continue;
        }
        for (const auto& cached : chunk.events) {
            const auto& event = cached.event;
            ++room_events;
            // An encrypted event is read as what it carries, which is the build's to work out.
            if (event.type == "m.room.encrypted" && !is_redacted(event))
                return false;
            if (cached.redacts && new_ids.contains(*cached.redacts))
                return false;
            if (const auto& relation = event.relation;
                relation && (new_ids.contains(relation->event_id) ||
                             (relation->in_reply_to && new_ids.contains(*relation->in_reply_to))))
                return false;
            live.push_back(&event);
        }
    }
    if (live.size() < added.size())
        return false;
    const bool start = room_events > 0 && !has_gap && !cache_->has_unread_chunks(room_id_);
    if (start != state_->start_reached)
        return false;
    // The live end holds exactly the new events, each a message of its own that changes no
    // other item and that no other changes.
    const std::size_t tail_from = live.size() - added.size();
    for (std::size_t i = 0; i < added.size(); ++i) {
        const TimelineEvent& event = *live[tail_from + i];
        if (event.event_id != added[i].event_id || event.relation || is_aggregated(event) ||
            is_redacted(event) || json_member(event.unsigned_data, "m.relations"))
            return false;
    }
    // Before them, the room's timeline is the events' items shown, after the start marker.
    const auto& shown = state_->shown;
    std::size_t events = shown.size();
    while (events > 0 && shown[events - 1].local_echo)
        --events;
    std::size_t at = start ? 1 : 0;
    if (start && (events == 0 || !shown[0].is_virtual()))
        return false;
    for (std::size_t i = 0; i < tail_from; ++i) {
        const TimelineEvent& event = *live[i];
        if (is_aggregated(event) || !in_live_timeline(event))
            continue;
        if (at >= events || shown[at].is_virtual() || shown[at].event.event_id != event.event_id)
            return false;
        ++at;
    }
    if (at != events)
        return false;

    const auto own = cache_->own_user_id();
    std::vector<TimelineItem> tail;
    tail.reserve(added.size());
    for (std::size_t i = tail_from; i < live.size(); ++i) {
        TimelineItem item;
        item.id = id_for(live[i]->event_id);
        item.event = *live[i];
        item.own = live[i]->sender == own;
        tail.push_back(std::move(item));
    }
    auto placed = receipts_by_item(std::span(shown).first(events), tail, data, thread_root_);
    for (std::size_t i = 0; i < tail.size(); ++i)
        tail[i].read_receipts = std::move(placed[events + i]);
    set_receipts(events, placed);
    auto echoes = echo_items(std::span(shown).first(events), tail);
    tail.insert(tail.end(), std::make_move_iterator(echoes.begin()),
                std::make_move_iterator(echoes.end()));
    state_->built_at = cache_->changes();
    publish_from(events, std::move(tail));
    return true;
}

void Timeline::set_local_echoes(std::vector<PendingEcho> echoes) {
    if (state_->echoes == echoes)
        return;
    // A sent echo's event takes over its item id, so a view keeps following the same row.
    for (const auto& echo : echoes)
        if (echo.event_id)
            if (const auto found = ids_.find(echo_key(echo.transaction_id)); found != ids_.end())
                ids_.try_emplace(*echo.event_id, found->second);
    auto previous = std::exchange(state_->echoes, std::move(echoes));
    // Every change of the cache or the room's data builds the items again, so only the echoes
    // differ from what is shown: building the events' items again for them would cost as much
    // as the room's history, on every step of every message sent.
    if (cache_ && (state_->stale || room_.expired())) {
        refresh();
        return;
    }
    // The echoes follow the events' items, which stay as they are.
    const auto& shown = state_->shown;
    std::size_t events = shown.size();
    while (events > 0 && shown[events - 1].local_echo)
        --events;
    publish_from(events, echo_items(std::span(shown).first(events), {}, previous));
}

bool Timeline::shows_event(std::string_view event_id) const {
    // Newest first: a sent message's event arrives at the live end.
    const auto& shown = state_->shown;
    return std::any_of(shown.rbegin(), shown.rend(), [&](const TimelineItem& item) {
        return !item.is_virtual() && !item.local_echo && item.event.event_id == event_id;
    });
}

void Timeline::append_echoes(std::vector<TimelineItem>& items) {
    auto echoes = echo_items(items);
    items.insert(items.end(), std::make_move_iterator(echoes.begin()),
                 std::make_move_iterator(echoes.end()));
}

std::vector<TimelineItem> Timeline::echo_items(std::span<const TimelineItem> items,
                                               std::span<const TimelineItem> more,
                                               const std::vector<PendingEcho>& unchanged_from) {
    std::vector<TimelineItem> out;
    if (state_->echoes.empty())
        return out;
    // An echo as it was when the items shown were built, over the same events, is shown (or
    // left out) as it was then: a message sent changes one echo at a time, and reading every
    // other echo's event again would cost the whole queue on every step. A reply looks at
    // the items before it, which may have changed, so it is built again.
    std::unordered_map<std::string_view, const PendingEcho*> before;
    std::unordered_map<std::uint64_t, const TimelineItem*> shown_echoes;
    if (!unchanged_from.empty()) {
        for (const auto& echo : unchanged_from)
            before.emplace(echo.transaction_id, &echo);
        for (const auto& item : state_->shown)
            if (item.local_echo)
                shown_echoes.emplace(item.id, &item);
    }
    const auto reused = [&](const PendingEcho& echo) -> std::optional<const TimelineItem*> {
        const auto was = before.find(echo.transaction_id);
        if (was == before.end() || !(*was->second == echo) || echo.content.contains("m.relates_to"))
            return std::nullopt;
        const auto id = ids_.find(echo_key(echo.transaction_id));
        if (id == ids_.end())
            return nullptr;
        const auto item = shown_echoes.find(id->second);
        return item == shown_echoes.end() ? nullptr : item->second;
    };
    // Whether an echo's event is among the items, by its event ID or its transaction ID. A
    // message sent builds one echo at a time, which a walk of the items answers, newest first
    // where its event would be; only many echoes to build pay for gathering every ID.
    // Only the sender's own events carry a transaction ID, so another sender's is not looked
    // into: a walk passes over many of them.
    const auto ids_of = [](const TimelineItem& item,
                           std::optional<std::string_view> sender = std::nullopt) {
        std::pair<std::string_view, std::optional<std::string_view>> ids{item.event.event_id,
                                                                         std::nullopt};
        if (sender && item.event.sender != *sender)
            return ids;
        if (const auto* txn = json_member(item.event.unsigned_data, "transaction_id");
            txn && txn->is_string())
            ids.second = txn->get_ref<const std::string&>();
        return ids;
    };
    constexpr int walks_before_gathering = 2;
    int walks = 0;
    // Views into the items, which stay as they are while the echoes are made.
    std::optional<std::unordered_set<std::string_view>> arrived;
    const auto has_arrived = [&](const PendingEcho& echo) {
        const auto named = [&](std::string_view id) {
            return id == echo.transaction_id || (echo.event_id && id == *echo.event_id);
        };
        if (!arrived && walks < walks_before_gathering) {
            ++walks;
            for (const auto part : {more, items})
                for (auto item = part.rbegin(); item != part.rend(); ++item) {
                    if (item->is_virtual())
                        continue;
                    const auto [event_id, txn] = ids_of(*item, echo.sender);
                    if (named(event_id) || (txn && named(*txn)))
                        return true;
                }
            return false;
        }
        if (!arrived) {
            arrived.emplace();
            for (const auto part : {items, more})
                for (const auto& item : part) {
                    if (item.is_virtual())
                        continue;
                    const auto [event_id, txn] = ids_of(item);
                    arrived->insert(event_id);
                    if (txn)
                        arrived->insert(*txn);
                }
        }
        return arrived->contains(echo.transaction_id) ||
               (echo.event_id && arrived->contains(*echo.event_id));
    };
    for (const auto& echo : state_->echoes) {
        if (const auto kept = reused(echo)) {
            if (*kept)
                out.push_back(**kept);
            continue;
        }
        if (has_arrived(echo))
            continue;
        nlohmann::json raw = {{"event_id", echo.event_id.value_or("$echo")},
                              {"sender", echo.sender},
                              {"origin_server_ts", echo.queued_at_ms},
                              {"type", echo.type},
                              {"content", echo.content},
                              {"unsigned", {{"transaction_id", echo.transaction_id}}}};
        auto event = read_timeline_event(raw);
        if (!event || is_aggregated(*event))
            continue;
        const bool thread_reply = has_rel(*event, "m.thread");
        if (thread_root_ ? !(thread_reply && event->relation->event_id == *thread_root_)
                         : thread_reply)
            continue;
        event->event_id = echo.event_id.value_or("");
        TimelineItem item;
        item.id = id_for(echo_key(echo.transaction_id));
        item.event = std::move(*event);
        item.own = true;
        if (item.event.relation && item.event.relation->in_reply_to) {
            ReplyDetails reply{*item.event.relation->in_reply_to, std::nullopt};
            const auto look = [&](const TimelineItem& shown) {
                if (!shown.is_virtual() && shown.event.event_id == reply.event_id)
                    reply.event = shown.event;
            };
            std::ranges::for_each(items, look);
            std::ranges::for_each(more, look);
            std::ranges::for_each(out, look); // an echo before it in the queue
            item.in_reply_to = std::move(reply);
        }
        item.local_echo = LocalEcho{echo.transaction_id, echo.state, echo.event_id};
        out.push_back(std::move(item));
    }
    return out;
}

void Timeline::publish(std::vector<TimelineItem> next) {
    publish_from(0, std::move(next));
}

void Timeline::publish_from(std::size_t from, std::vector<TimelineItem> tail) {
    // The items before `from` stay as shown, and none of their ids is among the tail's.
    auto& shown = state_->shown;
    std::unordered_set<std::uint64_t> next_ids;
    for (const auto& item : tail)
        next_ids.insert(item.id);
    for (std::size_t i = shown.size(); i-- > from;) {
        if (next_ids.contains(shown[i].id))
            continue;
        items_.remove(i);
        shown.erase(shown.begin() + static_cast<std::ptrdiff_t>(i));
    }
    std::unordered_set<std::uint64_t> shown_ids;
    for (std::size_t i = from; i < shown.size(); ++i)
        shown_ids.insert(shown[i].id);
    const auto inserts = static_cast<std::size_t>(std::ranges::count_if(
        tail, [&](const TimelineItem& item) { return !shown_ids.contains(item.id); }));
    if (inserts > 0 && inserts * (shown.size() + 1) > max_insert_moves) {
        shown.resize(from);
        shown.insert(shown.end(), std::make_move_iterator(tail.begin()),
                     std::make_move_iterator(tail.end()));
        items_.reset(shown);
        return;
    }
    for (std::size_t k = 0; k < tail.size(); ++k) {
        const std::size_t i = from + k;
        if (i == shown.size()) {
            std::vector<TimelineItem> rest(
                std::make_move_iterator(tail.begin() + static_cast<std::ptrdiff_t>(k)),
                std::make_move_iterator(tail.end()));
            shown.insert(shown.end(), rest.begin(), rest.end());
            items_.append(std::move(rest));
            break;
        }
        if (shown[i].id == tail[k].id) {
            if (shown[i] != tail[k]) {
                items_.set(i, tail[k]);
                shown[i] = tail[k];
            }
            continue;
        }
        if (shown_ids.contains(tail[k].id)) {
            // Moved: taken from where it stood and put here.
            for (std::size_t j = i + 1; j < shown.size(); ++j) {
                if (shown[j].id != tail[k].id)
                    continue;
                items_.remove(j);
                shown.erase(shown.begin() + static_cast<std::ptrdiff_t>(j));
                break;
            }
        }
        items_.insert(i, tail[k]);
        shown.insert(shown.begin() + static_cast<std::ptrdiff_t>(i), tail[k]);
    }
    if (shown.size() > from + tail.size()) {
        items_.truncate(from + tail.size());
        shown.resize(from + tail.size());
    }
}

} // namespace pomeli::mx
