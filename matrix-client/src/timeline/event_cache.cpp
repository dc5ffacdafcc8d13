// The event cache: rooms' chunks loaded from the store on first use, changed in memory and
// written through the caller's transaction, forgotten in memory when that transaction rolls back.
#include "matrix-client/src/timeline/event_cache.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/core/identifiers.hpp"
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/http/http_client.hpp"
#include "matrix-client/src/http/matrix_request.hpp"
#include "matrix-client/src/rooms/room_store.hpp"
#include "matrix-client/src/store/event_cache_store.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/sync/sliding_sync_response.hpp"
#include "matrix-client/src/timeline/event_cache_room.hpp"
#include "matrix-client/src/timeline/linked_chunks.hpp"
#include "matrix-client/src/timeline/redaction.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {

namespace asio = boost::asio;
using namespace event_cache_detail;

namespace {

// What opening a room reads of it from the store: enough for its first screens, not the whole
// history; older chunks are read as paging back asks for them.
constexpr std::size_t open_events = LinkedChunks::chunk_capacity;

} // namespace

namespace event_cache_detail {

// `apply_redactions` uses this to leave an event alone once it has been redacted, and
// `note_redactions` uses it to ignore a redaction that was itself redacted.
bool is_redacted(const TimelineEvent& event) {
    return event.unsigned_data.is_object() && event.unsigned_data.contains("redacted_because");
}

// A missing member and one of another type both give nothing, which stays distinct from an empty
// string. `create_room_version` relies on that: an event without a `state_key` does not pass for
// one whose key is "".
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
    const auto* value = json_member(object, key);
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// Keyed by the event to be redacted, not by the redaction, so an event that arrives later can be
// checked by its own ID. `try_emplace` keeps the first redaction noted for a target; later ones
// for it change nothing.
void note_redactions(std::unordered_map<std::string, CachedEvent>& redactions,
                     const std::vector<CachedEvent>& events) {
    for (const auto& cached : events)
        if (cached.redacts && !is_redacted(cached.event))
            redactions.try_emplace(*cached.redacts, cached);
}

Error gone_error() {
    return Error::make(ErrorKind::invalid_input, "the client has no session or was shut down");
}

} // namespace event_cache_detail

namespace {

// A room of a sync answer with events to cache, or a gap before them.
bool stores_room(const SlidingRoom& room) {
    // A limited answer without events still matters when it has a `prev_batch`: the gap it leaves
    // has to be recorded, or paging back would not know that events are missing there.
    return !room.timeline.empty() || (room.limited && room.prev_batch);
}

std::string room_version_key(std::string_view room_id) {
    return "room_version:" + std::string(room_id);
}

// The stored chunks' ids in list order. Links that do not make one list (a row lost, a cycle)
// fall back to the order the chunks were made in, which is their order for all but moved gaps.
std::vector<std::int64_t> order_chunks(const std::map<std::int64_t, ChunkLinks>& rows) {
    // For example, rows 1 (next 3), 3 (prev 1, next 2) and 2 (prev 3) give 1, 3, 2. With row 3
    // lost, the walk stops after 1, one id against two rows, and the fallback gives 1, 2.
    std::vector<std::int64_t> ordered;
    // Should several rows have no `prev`, the walk starts at the lowest id. It then misses the
    // others, and the size check below sends the result to the fallback.
    std::optional<std::int64_t> first;
    for (const auto& [id, links] : rows)
        if (!links.prev)
            first = first ? std::min(*first, id) : id;
    std::set<std::int64_t> visited;
    // A repeated id fails the insert and ends the walk, so a cycle cannot loop forever; an id
    // without a row ends it too.
    for (auto at = first; at && rows.contains(*at) && visited.insert(*at).second;) {
        ordered.push_back(*at);
        at = rows.at(*at).next;
    }
    if (ordered.size() == rows.size())
        return ordered;
    ordered.clear();
    for (const auto& [id, links] : rows) // the map keeps them by id
        ordered.push_back(id);
    return ordered;
}

} // namespace

namespace {

// An empty result means that the event does not tell the version: it is not the room's create
// event, or it has no content. A create event that names no version gives "1", the default of the
// Matrix specification.
std::string create_room_version(const nlohmann::json& raw) {
    if (string_member(raw, "type") != "m.room.create" || string_member(raw, "state_key") != "")
        return {};
    const auto* content = json_member(raw, "content");
    if (!content)
        return {};
    return string_member(*content, "room_version").value_or("1");
}

} // namespace

// `target` is taken by value because callers pass an event that still sits in a chunk. The changed
// copy then goes back through `LinkedChunks::replace`.
CachedEvent event_cache_detail::redacted_by(CachedEvent target, const CachedEvent& redaction,
                                            std::string_view room_version) {
    // The relation stays known (the content that carried it is gone), so a redacted edit or
    // reaction stays out of the timeline instead of showing as a deleted message; as it is
    // redacted, it no longer changes its target.
    target.event = redacted_event(std::move(target.event), redaction.event, room_version);
    if (target.redacts && room_version != "11")
        target.redacts.reset();
    return target;
}

namespace {

// Applies every known redaction to the events it names that are cached and not yet redacted.
void apply_redactions(LinkedChunks& chunks,
                      const std::unordered_map<std::string, CachedEvent>& redactions,
                      const std::vector<CachedEvent>& arrived, std::string_view room_version) {
    // Redaction and target may arrive in either order, so both directions are looked at: a
    // redaction in `arrived` names its target, and an event in `arrived` may be the target of a
    // redaction noted earlier. The set handles a target found both ways once.
    std::set<std::string> targets;
    for (const auto& cached : arrived) {
        if (cached.redacts)
            targets.insert(*cached.redacts);
        if (redactions.contains(cached.event.event_id))
            targets.insert(cached.event.event_id);
    }
    for (const auto& target_id : targets) {
        // `find` sees only chunks in memory. A target that is not there is skipped, but its
        // redaction stays in `redactions` and applies when the event turns up in a later batch.
        const auto* target = chunks.find(target_id);
        const auto redaction = redactions.find(target_id);
        if (!target || redaction == redactions.end() || is_redacted(target->event))
            continue;
        chunks.replace(redacted_by(*target, redaction->second, room_version));
    }
}

} // namespace

// One running pagination, shared by its task and all callers waiting for it. The task fills
// `outcome` first and cancels `done` afterwards, so a woken waiter finds the result in place.
struct EventCache::Pagination {
    explicit Pagination(asio::any_io_executor executor)
        : done(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done; // never expires; cancelled when the outcome is in
    std::optional<std::expected<PaginationOutcome, Error>> outcome;
};

EventCache::EventCache(std::weak_ptr<Client> client) : client_(std::move(client)) {}

EventCache::~EventCache() = default;

// The pointer belongs to the client's stores, and the client is held only during this call. Fetch
// it again after a suspension, as `run_pagination` does, instead of keeping it across one.
EventCacheStore* EventCache::store() const {
    auto client = client_.lock();
    if (!client)
        return nullptr;
    return client->stores().event_cache.get();
}

// The session comes first; without one, the room store still knows whose rooms it keeps. An empty
// string means that neither could tell.
std::string EventCache::own_user_id() const {
    auto client = client_.lock();
    if (!client)
        return {};
    if (const auto* session = client->session())
        return session->user_id.str();
    if (auto rooms = client->rooms())
        return rooms->own_user_id();
    return {};
}

// Gives the room from memory, or reads it from the store. It enters `rooms_` only after every read
// succeeded, so a failure leaves no half-loaded room behind. The pointer holds until the room is
// erased from `rooms_`, which a rollback, a failed pagination write or `clear` does; look it up
// again after a suspension.
std::expected<EventCache::RoomCache*, Error> EventCache::load_room(std::string_view room_id) {
    if (auto found = rooms_.find(room_id); found != rooms_.end())
        return found->second.get();
    auto* events = store();
    if (!events)
        return std::unexpected(gone_error());
    auto links = events->chunk_links(room_id);
    if (!links)
        return std::unexpected(links.error());
    auto missing = events->index_missing(room_id);
    if (!missing)
        return std::unexpected(missing.error());
    auto room = std::make_unique<RoomCache>();
    room->index_pending = *missing;
    // New chunks are numbered after the highest stored id, counting chunks that stay unread, so
    // none can overwrite a stored row. Stored ids 3 and 7 give 8; an empty room starts at 1.
    std::int64_t first_free = 1;
    for (const auto& row : *links) {
        room->stored[row.id] = row;
        first_free = std::max(first_free, row.id + 1);
    }
    // Only the newest chunks are read: opening a long room must not read all of it. A room the
    // index does not know yet is read whole, as lookups and moves need every event in memory.
    auto unread = order_chunks(room->stored);
    // Filled newest first, taking ids from the end of `unread`. Take chunks 1, 2 (a gap) and 3: 3
    // is read first, and if it holds fewer than `open_events` events, 2 follows. Being a gap it
    // ends the loop, and 1 stays unread, since the gap has to be filled before anything older is
    // shown.
    std::vector<EventChunk> newest;
    std::size_t events_read = 0;
    while (!unread.empty() && (room->index_pending || (events_read < open_events &&
                                                       (newest.empty() || !newest.back().gap)))) {
        auto chunk = read_stored_chunk(*events, room_id, unread.back());
        if (!chunk)
            return std::unexpected(chunk.error());
        unread.pop_back();
        events_read += chunk->events.size();
        newest.push_back(std::move(*chunk));
    }
    // The chunks were gathered newest first, while the list runs oldest first.
    std::ranges::reverse(newest);
    room->unread = std::move(unread);
    room->chunks = LinkedChunks(std::move(newest), first_free);
    for (const auto& chunk : room->chunks.chunks())
        note_redactions(room->redactions, chunk.events);
    // Redacting depends on the room version, so it is read along with the chunks. A room without a
    // stored version keeps the default of `RoomCache`.
    auto version = events->get(room_version_key(room_id));
    if (!version)
        return std::unexpected(version.error());
    if (*version)
        room->room_version = std::string((*version)->view());
    // Taken before the move. The map owns the room through a pointer, so the room's address does
    // not change when the entry is inserted or the map grows.
    auto* out = room.get();
    rooms_.emplace(std::string(room_id), std::move(room));
    return out;
}

namespace {

// Writes what changed of one room: its changed chunks whole, its moved chunks' links only, and
// where its placed events now are. `unread` are the older stored chunks not in memory; `encoded`
// holds the events of the chunk last written, encoded, and follows every write.
std::expected<void, Error> persist(EventCacheStore& store, std::string_view room_id,
                                   LinkedChunks& chunks, std::map<std::int64_t, ChunkLinks>& stored,
                                   const std::vector<std::int64_t>& unread, bool& index_pending,
                                   EncodedChunk& encoded) {
    // The newest unread chunk stands right before the first one in memory. It supplies that
    // chunk's `prev`, and its own `next` is put right after the loop.
    const std::optional<std::int64_t> before =
        unread.empty() ? std::nullopt : std::optional(unread.back());
    const auto dirty = chunks.take_dirty();
    const auto kept_heads = chunks.take_kept_heads();
    for (const auto id : chunks.take_removed()) {
        // The encoded events belong to a chunk that is going away; kept, they could be taken for
        // the content of a later write.
        if (id == encoded.id)
            encoded = EncodedChunk{};
        // A chunk made and removed between two writes has no row, so there is nothing to delete.
        if (!stored.contains(id))
            continue;
        if (auto removed = store.remove_chunk(room_id, id); !removed)
            return removed;
        stored.erase(id);
    }
    const auto& list = chunks.chunks();
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Links are worked out afresh from the place in the list. With unread chunks 1 and 2 and
        // with 5 and 6 in memory, 5 gets prev 2 and next 6, while 6 gets prev 5 and no next.
        ChunkLinks links{list[i].id, std::nullopt, std::nullopt, list[i].events.size()};
        links.prev = i > 0 ? std::optional(list[i - 1].id) : before;
        if (i + 1 < list.size())
            links.next = list[i + 1].id;
        // Three outcomes follow: a changed or new chunk has its events written, a chunk that only
        // moved has its links written, and one that matches its row costs no write.
        const auto known = stored.find(links.id);
        if (dirty.contains(links.id) || known == stored.end()) {
            const auto kept_head = kept_heads.find(links.id);
            // How many events at the chunk's start are unchanged since the last write. Zero means
            // that nothing can be reused, which rules out appending.
            const std::size_t kept = kept_head == kept_heads.end() ? 0 : kept_head->second;
            // Grown at its end only, with its stored place unchanged: the new events are added
            // beside the stored chunk, which is written whole again only once it has many runs.
            const bool grown = known != stored.end() && !list[i].gap && kept > 0 &&
                               kept == known->second.event_count && links.event_count > kept &&
                               known->second.prev == links.prev && known->second.next == links.next;
            // Stays empty unless the chunk only grew, so the store is asked for its run count just
            // then. With 10 events stored, 10 kept and 13 now, 3 are appended. With only 7 kept,
            // something stored has changed and the whole chunk is written.
            std::optional<std::uint32_t> runs;
            if (grown) {
                auto counted = store.chunk_tails(room_id, links.id);
                if (!counted)
                    return std::unexpected(counted.error());
                runs = *counted;
            }
            if (runs && *runs < max_chunk_runs) {
                const auto value = chunk_tail_value(list[i], encoded, kept);
                if (auto added = store.append_to_chunk(room_id, links.id, *runs,
                                                       links.event_count - kept, value);
                    !added)
                    return added;
            } else {
                // Writing the chunk whole also covers a new chunk, a gap and one whose links
                // changed together with its events, as `append_to_chunk` is given no links.
                const auto value = chunk_value(list[i], encoded, kept);
                if (auto put = store.put_chunk(room_id, links, value); !put)
                    return put;
            }
        } else if (known->second != links) {
            if (auto linked = store.set_chunk_links(room_id, links); !linked)
                return linked;
        }
        // `stored` mirrors the rows and is what the next call compares against, so it changes only
        // after the write has succeeded.
        stored[links.id] = links;
    }
    // The loop covers chunks in memory only, so the unread neighbour is handled here. If 5
    // followed unread chunk 2 and was removed, leaving 6 in front, the `next` of 2 goes from 5 to
    // 6 without its events being read.
    if (before && stored.contains(*before)) {
        auto& older = stored[*before];
        const auto next = list.empty() ? std::nullopt : std::optional(list.front().id);
        if (older.next != next) {
            older.next = next;
            if (auto linked = store.set_chunk_links(room_id, older); !linked)
                return linked;
        }
    }
    // A room the index does not know yet has all its events indexed at once. This relies on
    // `load_room` having read such a room whole, with no chunk left unread.
    if (index_pending)
        chunks.place_all();
    const auto placed = chunks.take_placed();
    if (auto indexed = store.index_events(room_id, placed); !indexed)
        return indexed;
    // Marked only after the events are in the index. The other way round, a failure in between
    // would leave a room that counts as indexed while lookups miss its events.
    if (index_pending) {
        if (auto marked = store.mark_indexed(room_id); !marked)
            return marked;
        index_pending = false;
    }
    return {};
}

} // namespace

// Applies the same test as `apply_sync`, so a caller can learn beforehand whether that call would
// have any room to write.
bool EventCache::stores_from(const SlidingSyncResponse& response) {
    return std::ranges::any_of(response.rooms,
                               [](const auto& entry) { return stores_room(entry.second); });
}

// Takes one answer into memory and writes it through the caller's transaction, which the caller
// commits. For each room the order matters: learn the version, find overlaps, set the gap, add the
// events, redact, then write the result once.
std::expected<void, Error> EventCache::apply_sync(StoreTransaction& transaction,
                                                  const SlidingSyncResponse& response) {
    auto* events_store = store();
    if (!events_store)
        return std::unexpected(gone_error());
    // Writes made under a transaction on another store would not be undone when that transaction
    // rolls back, while memory would be.
    if (!events_store->is_written_by(transaction))
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, "not a transaction on the event cache store"));
    // Remembered before any room raises the counter, so the state before this answer can be told
    // from the state after it.
    changes_before_sync_ = changes_;
    std::vector<std::string> touched;
    for (const auto& [room_id, room] : response.rooms) {
        if (!stores_room(room))
            continue;
        auto loaded = load_room(room_id);
        if (!loaded)
            return std::unexpected(loaded.error());
        auto& cache = **loaded;
        touched.push_back(room_id);
        ++changes_;

        std::vector<CachedEvent> events;
        // The version is learned before any redaction is applied, since the version decides what a
        // redaction strips. Events that `read_cached_event` cannot read are left out without
        // failing the answer.
        for (const auto& raw : room.timeline) {
            if (auto version = create_room_version(raw); !version.empty()) {
                // The old flag is kept in the expression so that a change still waiting to be
                // written is not forgotten when the same version is seen again.
                cache.version_changed = cache.version_changed || version != cache.room_version;
                cache.room_version = version;
            }
            if (auto cached = read_cached_event(raw))
                events.push_back(std::move(*cached));
        }
        // The create event may come as state rather than in the timeline. Only the version is
        // taken from here; state events are not added to the cached timeline.
        for (const auto& raw : room.required_state) {
            if (auto version = create_room_version(raw); !version.empty()) {
                cache.version_changed = cache.version_changed || version != cache.room_version;
                cache.room_version = version;
            }
        }
        // Runs before the overlap check because `find` knows only chunks in memory. Its result
        // counts as an overlap too, so an event known only from an unread chunk also prevents a
        // false gap.
        auto moved = move_out_of_unread(*events_store, room_id, cache.chunks, cache.stored,
                                        cache.unread, events);
        if (!moved)
            return std::unexpected(moved.error());
        // A batch that holds an event already cached continues what the cache has: no gap lies
        // between them, whatever `limited` says.
        const bool overlaps = *moved || std::ranges::any_of(events, [&](const CachedEvent& e) {
            return cache.chunks.find(e.event.event_id);
        });
        // The gap goes in before the events so that it lies between old and new. Cached A, B and a
        // limited answer D, E give A, B, gap, D, E; an answer B, C overlaps and adds none. An
        // empty cache gets a gap even without `limited`, which gives paging back a token to start
        // from.
        if (room.prev_batch && !overlaps && (room.limited || cache.chunks.empty()))
            cache.chunks.push_gap(*room.prev_batch);
        // A longer batch that begins before the events right after the latest gap (a room
        // subscribed to after the list showed its last event) reaches further back: the gap
        // starts where it begins.
        if (const auto gap = cache.chunks.latest_gap(); room.prev_batch && overlaps && gap) {
            // Say the cache has a gap followed by D, E, and the batch is B, C, D, E. D is in the
            // batch and B is not cached, so the gap takes the batch's `prev_batch`, which lies
            // before B. With D, E, F the first event is already cached and the token stays.
            const auto* first = cache.chunks.first_after(*gap);
            const bool batch_reaches_back = first && !events.empty() &&
                                            !cache.chunks.find(events.front().event.event_id) &&
                                            std::ranges::any_of(events, [&](const CachedEvent& e) {
                                                return e.event.event_id == first->event.event_id;
                                            });
            if (batch_reaches_back)
                cache.chunks.set_gap_token(*gap, *room.prev_batch);
        }
        // Noted before anything is applied, so a redaction reaches targets in unread chunks, in
        // memory and in this same batch.
        note_redactions(cache.redactions, events);
        if (auto redacted = redact_unread(*events_store, room_id, cache.chunks, cache.stored,
                                          cache.unread, events, cache.room_version);
            !redacted)
            return redacted;
        cache.chunks.append(events);
        // Comes after `append`, since a target that arrived in this answer can be found only once
        // it is in the chunks.
        apply_redactions(cache.chunks, cache.redactions, events, cache.room_version);

        if (cache.version_changed) {
            const std::string_view version = cache.room_version;
            if (auto put = events_store->put(
                    room_version_key(room_id),
                    {reinterpret_cast<const std::uint8_t*>(version.data()), version.size()});
                !put)
                return put;
            cache.version_changed = false;
        }
        // Written last, so the events just added reach the store already redacted and each changed
        // chunk is written once.
        if (auto written = persist(*events_store, room_id, cache.chunks, cache.stored, cache.unread,
                                   cache.index_pending, cache.encoded);
            !written)
            return written;
    }
    if (touched.empty())
        return {};
    // A commit needs nothing more: the answer's rooms are committed to the state store right
    // after, and that brings every timeline of theirs up to date once, receipts included.
    transaction.on_end([weak = weak_from_this(), touched = std::move(touched)](bool committed) {
        // The callback holds the cache weakly: a pending transaction does not keep it alive, and
        // one that ends after the cache is gone does nothing.
        auto self = weak.lock();
        if (!self || committed)
            return;
        // What memory holds ran ahead of a commit that did not happen: read it again.
        for (const auto& room_id : touched)
            self->rooms_.erase(room_id);
        // Counted as a change as well, since dropping the rooms alters what readers get from the
        // cache.
        ++self->changes_;
    });
    return {};
}

// Runs are keyed by room alone, so two of them never fill the same gap at once. A caller that
// joins a run gets that run's outcome, which was started with its own `count`.
asio::awaitable<std::expected<PaginationOutcome, Error>>
EventCache::paginate_backwards(std::string room_id, std::size_t count) {
    auto self = shared_from_this();
    auto work = [self, room_id, count] { return self->run_pagination(room_id, count); };
    auto joined = join_or_start(room_id, std::move(work));
    co_return co_await std::move(joined);
}

asio::awaitable<std::expected<PaginationOutcome, Error>> EventCache::join_or_start(std::string key,
                                                                                   Work work) {
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Pagination> pagination;
    if (auto found = paginations_.find(key); found != paginations_.end()) {
        pagination = found->second;
    } else {
        // Entered in the map before the task is spawned, so a caller arriving from here on joins
        // it instead of starting a second one.
        pagination = std::make_shared<Pagination>(executor);
        paginations_.emplace(key, pagination);
        // Its own task, so a caller that stops waiting does not end it for the others.
        asio::co_spawn(executor, work(),
                       [self, pagination, key](std::exception_ptr failure,
                                               std::expected<PaginationOutcome, Error> done) {
                           // An exception would otherwise be lost with the task and leave waiters
                           // without an outcome; it becomes an ordinary error for all of them.
                           if (failure)
                               done = std::unexpected(
                                   Error::make(ErrorKind::transport, "pagination failed"));
                           pagination->outcome = std::move(done);
                           // The entry goes before the waiters wake, so one that asks again at
                           // once starts a fresh run. Comparing the pointers makes sure that only
                           // this run's own entry is removed.
                           if (auto found = self->paginations_.find(key);
                               found != self->paginations_.end() && found->second == pagination)
                               self->paginations_.erase(found);
                           pagination->done.cancel();
                       });
    }
    // Checked before the first wait as well as after each one: the timer never expires by itself,
    // so waiting after the outcome had come would not end.
    while (!pagination->outcome) {
        boost::system::error_code ec;
        co_await pagination->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (pagination->outcome)
            break;
        // Woken without an outcome, the caller may have been cancelled. It then leaves alone,
        // while the task goes on for the others; if it was not cancelled, it waits again.
        auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            co_return std::unexpected(Error::make(ErrorKind::cancelled, "pagination abandoned"));
    }
    // Returned as a copy, because other waiters read the same outcome.
    co_return *pagination->outcome;
}

// Each round loads the room anew and takes one step: read older chunks from the store, find that
// the start is reached, or ask the server for one page. A `count` of zero skips the loop and only
// reports whether the start is reached.
asio::awaitable<std::expected<PaginationOutcome, Error>>
EventCache::run_pagination(std::string room_id, std::size_t count) {
    auto self = shared_from_this();
    const auto room = RoomId::parse(room_id);
    if (!room)
        co_return std::unexpected(Error::make(ErrorKind::invalid_input, "not a room ID"));
    PaginationOutcome outcome;
    int empty_pages = 0;
    while (outcome.events < count) {
        auto loaded = load_room(room_id);
        if (!loaded)
            co_return std::unexpected(loaded.error());
        const auto gap = (*loaded)->chunks.latest_gap();
        // Older events the store holds come before any request: the server is asked only to
        // fill a gap, or once the store has nothing older.
        if (!gap && !(*loaded)->unread.empty()) {
            // Asks only for what is still wanted: with a `count` of 50 and 20 events found so far,
            // 30.
            auto read = read_older(room_id, **loaded, count - outcome.events);
            if (!read)
                co_return std::unexpected(read.error());
            outcome.events += *read;
            refresh_timelines(room_id);
            continue;
        }
        // No gap, nothing unread, yet events in memory: the cache holds everything back to the
        // start of the room, so no request is made.
        if (!gap && !(*loaded)->chunks.empty()) {
            outcome.start_reached = true;
            break;
        }
        // Without a gap the cache is empty here, and no `from` is sent. The server then begins at
        // the newest event, as `dir` is "b".
        const auto token = gap ? (*loaded)->chunks.gap_token(*gap) : std::nullopt;

        auto client = client_.lock();
        const auto* session = client ? client->session() : nullptr;
        auto http = client ? client->http_client() : nullptr;
        if (!session || !http)
            co_return std::unexpected(gone_error());
        // Copied because the session belongs to the client, which is let go before the wait; the
        // request needs the token for longer than that.
        const auto access = SecretBuffer::copy_of(session->access_token.bytes());
        MatrixRequest request;
        request.path = {"_matrix", "client", "v3", "rooms", *room, "messages"};
        request.query = {
            {"dir", "b"},
            {"limit", std::to_string(std::min(count - outcome.events, max_page_events))},
            {"filter", std::string(history_filter)}};
        if (token)
            request.query.emplace_back("from", *token);
        request.timeout = client->request_timeout();
        auto call = matrix_call(*http, client->homeserver(), &access, std::move(request));
        // Released so that a request still out does not keep the client alive. The client is
        // looked up again whenever it is needed after the wait.
        client.reset();
        auto answer = co_await std::move(call);
        if (!answer)
            co_return std::unexpected(std::move(answer.error()));

        const auto* chunk = json_member(*answer, "chunk");
        if (!chunk || !chunk->is_array())
            co_return std::unexpected(
                Error::make(ErrorKind::bad_response, "messages answer without chunk"));
        // An answer without `end` is valid: by the Matrix specification it means that there is
        // nothing older. Only an `end` of another type is an error.
        std::optional<std::string> end;
        if (const auto* value = json_member(*answer, "end")) {
            if (!value->is_string())
                co_return std::unexpected(
                    Error::make(ErrorKind::bad_response, "messages answer with a bad end"));
            end = value->get<std::string>();
        }
        // Read in reverse, so `events` runs oldest first as the chunks do.
        std::vector<CachedEvent> events; // the answer runs newest first
        // Held aside until the room has been looked up again, since the cache entry seen before
        // the wait may be gone.
        std::optional<std::string> version_seen;
        for (auto raw = chunk->rbegin(); raw != chunk->rend(); ++raw) {
            if (auto version = create_room_version(*raw); !version.empty())
                version_seen = std::move(version);
            if (auto cached = read_cached_event(*raw))
                events.push_back(std::move(*cached));
        }
        // An end equal to where it started leads nowhere new.
        if (end && token && *end == *token && events.empty())
            end.reset();
        // Members are stored before the events, so the timelines refreshed below can already find
        // the senders. A failure here ends the run before any event of this page is stored.
        if (auto kept = keep_history_members(room_id, *answer); !kept)
            co_return std::unexpected(std::move(kept.error()));

        // The room may have changed (or been cleared) while the answer was out: its gap is looked
        // up again by id, and an answer for a gap that is gone is dropped.
        loaded = load_room(room_id);
        if (!loaded)
            co_return std::unexpected(loaded.error());
        auto& cache = **loaded;
        if (gap && !cache.chunks.gap_token(*gap))
            continue;
        // The request was made for an empty cache. If a sync filled it meanwhile, this page has no
        // known place in it; the next round starts from what the cache holds now.
        if (!gap && !cache.chunks.empty())
            continue;
        auto* events_store = store();
        if (!events_store)
            co_return std::unexpected(gone_error());
        auto transaction = events_store->begin_transaction();
        if (!transaction)
            co_return std::unexpected(std::move(transaction.error()));
        if (version_seen && *version_seen != cache.room_version) {
            cache.room_version = *version_seen;
            cache.version_changed = true;
        }
        note_redactions(cache.redactions, events);
        // `stored_before` can only answer yes or no, so a failed lookup is put aside here and
        // counts as "not stored" for the moment. It is checked after `fill_gap`, before anything
        // is written.
        std::optional<Error> lookup_failed;
        const auto stored_before = [&](const std::string& event_id) {
            auto at = unread_chunk_of(*events_store, room_id, cache.chunks, cache.unread, event_id);
            if (!at)
                lookup_failed = at.error();
            return at && at->has_value();
        };
        std::expected<void, Error> written =
            redact_unread(*events_store, room_id, cache.chunks, cache.stored, cache.unread, events,
                          cache.room_version);
        const auto filled = cache.chunks.fill_gap(gap, events, end, stored_before);
        // The first failure wins. From here on each step runs only while `written` holds, so every
        // failure ends in the one cleanup below.
        if (written && lookup_failed)
            written = std::unexpected(*lookup_failed);
        apply_redactions(cache.chunks, cache.redactions, events, cache.room_version);
        if (written)
            written = persist(*events_store, room_id, cache.chunks, cache.stored, cache.unread,
                              cache.index_pending, cache.encoded);
        if (written && cache.version_changed) {
            const std::string_view version = cache.room_version;
            written = events_store->put(
                room_version_key(room_id),
                {reinterpret_cast<const std::uint8_t*>(version.data()), version.size()});
            cache.version_changed = false;
        }
        if (written)
            written = transaction->commit();
        // Memory already contains the page while the store does not, so the room is dropped and
        // the next `load_room` reads the stored state. `cache` refers to the erased room from here
        // on and must not be used.
        if (!written) {
            rooms_.erase(room_id);
            ++changes_;
            co_return std::unexpected(std::move(written.error()));
        }
        // Counts only events that were new to the cache. A page of known events moves the gap
        // without bringing the run nearer to `count`.
        outcome.events += filled.new_events;
        refresh_timelines(room_id);
        // Empty pages are counted over the whole run, not in a row. The run may thus end with
        // fewer than `count` events and the start not reached; the caller can ask again.
        if (events.empty() && ++empty_pages >= max_empty_pages)
            break;
    }
    // The loop may end on `count` just as the last page closed the last gap. Looking once more
    // reports the start now and spares the caller another call to learn it.
    if (!outcome.start_reached) {
        if (auto loaded = load_room(room_id); loaded)
            outcome.start_reached = !(*loaded)->chunks.empty() && !(*loaded)->chunks.latest_gap() &&
                                    (*loaded)->unread.empty();
    }
    co_return outcome;
}

// Stores the member events that come with a page of history. They go into the state store under a
// transaction of their own, apart from the one that stores the page's events.
std::expected<void, Error> EventCache::keep_history_members(const std::string& room_id,
                                                            const nlohmann::json& answer) {
    const auto* members = json_member(answer, "state");
    if (!members || !members->is_array() || members->empty())
        return {};
    auto client = client_.lock();
    auto rooms = client ? client->rooms() : nullptr;
    auto* state = client ? client->stores().state.get() : nullptr;
    if (!rooms || !state)
        return std::unexpected(gone_error());
    auto transaction = state->begin_transaction();
    if (!transaction)
        return std::unexpected(std::move(transaction.error()));
    auto applied = rooms->apply_history_members(*state, *transaction, room_id, *members);
    if (!applied)
        return std::unexpected(std::move(applied.error()));
    // Nothing was taken over, so the transaction is dropped without a commit.
    if (!*applied)
        return {};
    return transaction->commit();
}

// Gives only the chunks in memory; older ones may still be unread in the store. The pointer holds
// as long as the room stays in `rooms_`, so do not keep it across a suspension.
std::expected<const std::vector<EventChunk>*, Error>
EventCache::room_chunks(std::string_view room_id) {
    auto loaded = load_room(room_id);
    if (!loaded)
        return std::unexpected(loaded.error());
    return &(*loaded)->chunks.chunks();
}

// Does not load the room: one that is not in memory gives "1" even if another version is stored.
// Load it first where the version matters.
std::string EventCache::room_version(std::string_view room_id) const {
    const auto found = rooms_.find(room_id);
    return found == rooms_.end() ? std::string("1") : found->second->room_version;
}

// Counts from the link rows alone, without reading an event. It walks back from the chunk without
// a `next`, so rows that the links do not reach are not counted. Chunk 1 with 40 events followed
// by 2 with 10 gives 50.
std::expected<std::size_t, Error> EventCache::stored_event_count(std::string_view room_id) const {
    auto* events = store();
    if (!events)
        return std::unexpected(gone_error());
    auto links = events->chunk_links(room_id);
    if (!links)
        return std::unexpected(links.error());
    std::map<std::int64_t, const ChunkLinks*> by_id;
    const ChunkLinks* last = nullptr;
    for (const auto& chunk : *links) {
        by_id[chunk.id] = &chunk;
        if (!chunk.next)
            last = &chunk;
    }
    std::size_t count = 0;
    std::set<std::int64_t> visited;
    // As in `order_chunks`, a visited id ends the walk, so a cycle counts each chunk once.
    for (const auto* at = last; at && visited.insert(at->id).second;) {
        count += at->event_count;
        const auto prev = at->prev ? by_id.find(*at->prev) : by_id.end();
        at = prev == by_id.end() ? nullptr : prev->second;
    }
    return count;
}

std::expected<std::uint64_t, Error> EventCache::store_size() const {
    auto* events = store();
    if (!events)
        return std::unexpected(gone_error());
    return events->size_bytes();
}

// The store is cleared and committed first. If either step fails, memory is left as it was and
// still matches the stored rows.
std::expected<void, Error> EventCache::clear() {
    auto* events = store();
    if (!events)
        return std::unexpected(gone_error());
    auto transaction = events->begin_transaction();
    if (!transaction)
        return std::unexpected(transaction.error());
    if (auto cleared = events->clear_chunks(); !cleared)
        return cleared;
    if (auto committed = transaction->commit(); !committed)
        return committed;
    // The IDs are collected before the map is emptied, and the timelines are refreshed after it,
    // so that they read the cleared state.
    std::vector<std::string> rooms;
    for (const auto& [room_id, room] : rooms_)
        rooms.push_back(room_id);
    rooms_.clear();
    ++changes_;
    for (const auto& room_id : rooms)
        refresh_timelines(room_id);
    return {};
}

// Held weakly, so being listed here does not keep a timeline open. Entries of closed ones are
// removed at the room's next refresh.
void EventCache::add_timeline(const std::shared_ptr<Timeline>& timeline) {
    timelines_[timeline->room_id()].push_back(timeline);
}

void EventCache::refresh_timelines(const std::string& room_id) {
    const auto found = timelines_.find(room_id);
    if (found == timelines_.end())
        return;
    // Copied first: a refresh may open or drop timelines.
    auto timelines = found->second;
    // Cleaned up before the first refresh, as `found` may no longer be valid once a refresh has
    // changed the map. Expired entries in the copy are passed over by `lock`.
    std::erase_if(found->second, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : timelines)
        if (auto timeline = weak.lock())
            timeline->refresh();
}

} // namespace pomeli::mx
