// The older chunks of a room that the event cache has not read into memory: read on demand, found
// through the store's index of events, and changed in the store itself when an event in them
// arrives again or is redacted.
#include "matrix-client/src/store/event_cache_store.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"
#include "matrix-client/src/timeline/event_cache_room.hpp"
#include "matrix-client/src/timeline/linked_chunks.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pomeli::mx {

using namespace event_cache_detail;

// Memory is asked before the store, so an event in a loaded chunk never leads to a rewrite of an
// unread one. The index covers chunks already read too, so its answer counts only when that chunk
// is still in `unread`.
std::expected<std::optional<std::int64_t>, Error> event_cache_detail::unread_chunk_of(
    const EventCacheStore& store, std::string_view room_id, const LinkedChunks& chunks,
    const std::vector<std::int64_t>& unread, const std::string& event_id) {
    if (unread.empty() || chunks.find(event_id))
        return std::nullopt;
    auto at = store.event_chunk(room_id, event_id);
    if (!at)
        return std::unexpected(at.error());
    if (!*at || std::ranges::find(unread, **at) == unread.end())
        return std::nullopt;
    return *at;
}

namespace {

// Rewrites unread chunks through `change`, which edits a chunk's events and says whether it
// changed anything.
template <class Change>
std::expected<void, Error>
rewrite_unread(EventCacheStore& store, std::string_view room_id,
               std::map<std::int64_t, ChunkLinks>& stored,
               const std::map<std::int64_t, std::set<std::string>>& by_chunk, Change change) {
    // Events are grouped by chunk so that each chunk is read and written at most once: three
    // events of one chunk cost one read and one write. The first failure ends the loop.
    for (const auto& [id, event_ids] : by_chunk) {
        auto chunk = read_stored_chunk(store, room_id, id);
        if (!chunk)
            return std::unexpected(chunk.error());
        // A chunk the edit left as it was is not written again.
        if (!change(*chunk, event_ids))
            continue;
        // The row's other links stay as they are; only the event count follows the edit.
        auto& links = stored[id];
        links.id = id;
        links.event_count = chunk->events.size();
        if (auto put = store.put_chunk(room_id, links, chunk_value(*chunk)); !put)
            return put;
    }
    return {};
}

} // namespace

// All chunks are looked up before the first is rewritten, so a failed lookup leaves the store
// untouched. A chunk that loses its last event is still written, with no events, and keeps its
// place among the links.
std::expected<bool, Error> event_cache_detail::move_out_of_unread(
    EventCacheStore& store, std::string_view room_id, const LinkedChunks& chunks,
    std::map<std::int64_t, ChunkLinks>& stored, const std::vector<std::int64_t>& unread,
    const std::vector<CachedEvent>& arrived) {
    std::map<std::int64_t, std::set<std::string>> by_chunk;
    for (const auto& cached : arrived) {
        auto at = unread_chunk_of(store, room_id, chunks, unread, cached.event.event_id);
        if (!at)
            return std::unexpected(at.error());
        if (*at)
            by_chunk[**at].insert(cached.event.event_id);
    }
    auto moved =
        rewrite_unread(store, room_id, stored, by_chunk, [](EventChunk& chunk, const auto& ids) {
            return std::erase_if(chunk.events, [&](const CachedEvent& cached) {
                       return ids.contains(cached.event.event_id);
                   }) > 0;
        });
    if (!moved)
        return std::unexpected(moved.error());
    return !by_chunk.empty();
}

// Works in the same two passes as move_out_of_unread, but looks up the event each redaction names
// rather than the arriving event itself.
std::expected<void, Error> event_cache_detail::redact_unread(
    EventCacheStore& store, std::string_view room_id, const LinkedChunks& chunks,
    std::map<std::int64_t, ChunkLinks>& stored, const std::vector<std::int64_t>& unread,
    const std::vector<CachedEvent>& arrived, std::string_view room_version) {
    std::map<std::int64_t, std::set<std::string>> by_chunk;
    std::unordered_map<std::string, const CachedEvent*> redaction_of;
    for (const auto& cached : arrived) {
        // A redaction that has itself been redacted is not applied.
        if (!cached.redacts || is_redacted(cached.event))
            continue;
        auto at = unread_chunk_of(store, room_id, chunks, unread, *cached.redacts);
        if (!at)
            return std::unexpected(at.error());
        if (!*at)
            continue;
        by_chunk[**at].insert(*cached.redacts);
        // When several redactions name one target, the first in `arrived` is used. The pointers
        // stay good because `arrived` outlives the rewrite.
        redaction_of.try_emplace(*cached.redacts, &cached);
    }
    return rewrite_unread(
        store, room_id, stored, by_chunk, [&](EventChunk& chunk, const auto& ids) {
            bool changed = false;
            for (auto& cached : chunk.events) {
                // Skipping targets already redacted keeps their first redaction, and a redaction
                // that arrives twice causes no second write.
                if (!ids.contains(cached.event.event_id) || is_redacted(cached.event))
                    continue;
                cached = redacted_by(cached, *redaction_of.at(cached.event.event_id), room_version);
                changed = true;
            }
            return changed;
        });
}

// False also for a room that is not in memory, since this does not load it.
bool EventCache::has_unread_chunks(std::string_view room_id) const {
    const auto found = rooms_.find(room_id);
    return found != rooms_.end() && !found->second->unread.empty();
}

// Takes chunks from the back of `unread`, the newest first, so what is in memory stays joined to
// what is read. At least one chunk is read if there is one, even for a `wanted` of 0.
std::expected<std::size_t, Error> EventCache::read_older(std::string_view room_id, RoomCache& room,
                                                         std::size_t wanted) {
    auto* events = store();
    if (!events)
        return std::unexpected(gone_error());
    std::vector<EventChunk> older;
    std::size_t events_read = 0;
    // Whole chunks are read, so the result can exceed `wanted`: with unread chunks 1, 2, 3 of 40
    // events each and 50 wanted, 3 and 2 are read, giving 80. A chunk with a gap ends the run
    // early, so a small result, even 0, does not mean that nothing is left unread.
    while (!room.unread.empty() && (older.empty() || (events_read < wanted && !older.back().gap))) {
        auto chunk = read_stored_chunk(*events, room_id, room.unread.back());
        if (!chunk)
            return std::unexpected(chunk.error());
        room.unread.pop_back();
        events_read += chunk->events.size();
        note_redactions(room.redactions, chunk->events);
        older.push_back(std::move(*chunk));
    }
    // They were collected newest first, while prepend is given them oldest first, as the room's
    // order runs.
    std::ranges::reverse(older);
    room.chunks.prepend(std::move(older));
    return events_read;
}

// An event in an unread chunk is returned from a temporary copy of that chunk. The chunk stays in
// `unread`, so looking up an old event does not lengthen the timeline in memory.
std::expected<std::optional<CachedEvent>, Error>
EventCache::find_event(std::string_view room_id, const std::string& event_id) {
    auto loaded = load_room(room_id);
    if (!loaded)
        return std::unexpected(loaded.error());
    if (const auto* cached = (*loaded)->chunks.find(event_id))
        return *cached;
    auto* events = store();
    if (!events)
        return std::unexpected(gone_error());
    auto at = unread_chunk_of(*events, room_id, (*loaded)->chunks, (*loaded)->unread, event_id);
    if (!at)
        return std::unexpected(at.error());
    if (!*at)
        return std::nullopt;
    auto chunk = read_stored_chunk(*events, room_id, **at);
    if (!chunk)
        return std::unexpected(chunk.error());
    for (auto& cached : chunk->events)
        if (cached.event.event_id == event_id)
            return std::move(cached);
    // The index named this chunk but the chunk does not hold the event, which counts as not cached
    // rather than as an error.
    return std::nullopt;
}

} // namespace pomeli::mx
