// Where cached events go: appended at the live end, paginated into gaps, moved when they arrive
// again.
#include "matrix-client/src/timeline/linked_chunks.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace pomeli::mx {
namespace {

// Keeps one room's cached events in order while live events, fetched history and repeats come in.
// The index from event ID to chunk id is what lets an event that arrives again be taken out of its
// old chunk before it is put in a new one. Each change to the list also notes its chunk ids as
// dirty or removed, which the take methods hand over and reset. Ids come from one rising counter,
// so the order of the vector, not of the ids, is the order of the room.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The state key must be present and empty: an event that merely has this type, without a state
// key, does not mark the start of the room.
bool is_create_event(const TimelineEvent& event) {
    return event.type == "m.room.create" && event.state_key && event.state_key->empty();
}

} // namespace

// New ids start above both the given floor and every id held. With chunks 5 and 7, a floor of 3
// gives 8 and a floor of 20 gives 20; a floor of zero or less counts as 1. Nothing is marked dirty
// here.
LinkedChunks::LinkedChunks(std::vector<EventChunk> chunks, std::int64_t first_free_id)
    : chunks_(std::move(chunks)), next_id_(std::max<std::int64_t>(first_free_id, 1)) {
    for (const auto& chunk : chunks_)
        next_id_ = std::max(next_id_, chunk.id + 1);
    reindex();
}

void LinkedChunks::reindex() {
    where_.clear();
    for (const auto& chunk : chunks_)
        for (const auto& cached : chunk.events)
            where_[cached.event.event_id] = chunk.id;
}

std::size_t LinkedChunks::index_of(std::int64_t chunk_id) const {
    for (std::size_t i = 0; i < chunks_.size(); ++i)
        if (chunks_[i].id == chunk_id)
            return i;
    return npos;
}

// The pointer leads into the chunk's own vector, so a later change to the list can leave it
// dangling. Use it before calling anything that adds, moves or removes events.
const CachedEvent* LinkedChunks::find(const std::string& event_id) const {
    const auto found = where_.find(event_id);
    if (found == where_.end())
        return nullptr;
    const auto index = index_of(found->second);
    if (index == npos)
        return nullptr;
    for (const auto& cached : chunks_[index].events)
        if (cached.event.event_id == event_id)
            return &cached;
    return nullptr;
}

std::optional<std::int64_t> LinkedChunks::chunk_of(const std::string& event_id) const {
    const auto found = where_.find(event_id);
    if (found == where_.end())
        return std::nullopt;
    return found->second;
}

// Reports where each event stands now, not where it was first put: one placed twice since the last
// take comes out once, with its latest chunk. IDs no longer in the index are left out.
std::vector<std::pair<std::string, std::int64_t>> LinkedChunks::take_placed() {
    std::vector<std::pair<std::string, std::int64_t>> placed;
    placed.reserve(placed_.size());
    for (const auto& id : placed_)
        if (const auto found = where_.find(id); found != where_.end())
            placed.emplace_back(id, found->second);
    placed_.clear();
    return placed;
}

void LinkedChunks::place_all() {
    for (const auto& [id, chunk] : where_)
        placed_.insert(id);
}

void LinkedChunks::prepend(std::vector<EventChunk> older) {
    for (const auto& chunk : older) {
        // Keeps the counter ahead of the ids just read, so a chunk made later can't share one with
        // them.
        next_id_ = std::max(next_id_, chunk.id + 1);
        for (const auto& cached : chunk.events)
            where_[cached.event.event_id] = chunk.id;
    }
    chunks_.insert(chunks_.begin(), std::make_move_iterator(older.begin()),
                   std::make_move_iterator(older.end()));
}

std::optional<std::int64_t> LinkedChunks::latest_gap() const {
    for (auto chunk = chunks_.rbegin(); chunk != chunks_.rend(); ++chunk)
        if (chunk->gap)
            return chunk->id;
    return std::nullopt;
}

std::optional<std::string> LinkedChunks::gap_token(std::int64_t gap_id) const {
    const auto index = index_of(gap_id);
    if (index == npos || !chunks_[index].gap)
        return std::nullopt;
    return chunks_[index].prev_batch;
}

// Looks only at the chunk directly after the gap. An unknown id, a gap at the very end, or another
// gap next to it gives null.
const CachedEvent* LinkedChunks::first_after(std::int64_t gap_id) const {
    const auto index = index_of(gap_id);
    if (index == npos || index + 1 >= chunks_.size() || chunks_[index + 1].gap ||
        chunks_[index + 1].events.empty())
        return nullptr;
    return &chunks_[index + 1].events.front();
}

void LinkedChunks::set_gap_token(std::int64_t gap_id, std::string prev_batch) {
    const auto index = index_of(gap_id);
    // An unchanged token returns early, so the gap is not marked dirty and the store has nothing
    // to write for it.
    if (index == npos || !chunks_[index].gap || chunks_[index].prev_batch == prev_batch)
        return;
    chunks_[index].prev_batch = std::move(prev_batch);
    dirty_.insert(gap_id);
}

// Takes the event out of its chunk and the index but leaves the chunk in the list even when that
// empties it. Chunk positions therefore hold while a caller loops, and the caller runs normalise()
// at the end to drop empty runs.
void LinkedChunks::unlink(const std::string& event_id) {
    const auto found = where_.find(event_id);
    if (found == where_.end())
        return;
    const auto index = index_of(found->second);
    where_.erase(found);
    if (index == npos)
        return;
    auto& events = chunks_[index].events;
    std::erase_if(events,
                  [&](const CachedEvent& cached) { return cached.event.event_id == event_id; });
    dirty_.insert(chunks_[index].id);
    // An event may have gone from anywhere in the chunk, so none of its head counts as kept. The
    // zero also survives a later append, whose try_emplace does not overwrite it.
    kept_heads_[chunks_[index].id] = 0;
}

std::size_t LinkedChunks::append(std::vector<CachedEvent> events) {
    std::size_t fresh = 0;
    std::unordered_set<std::string> seen;
    for (auto& cached : events) {
        // A copy, because the event is moved into its chunk below while the ID is still needed for
        // the index.
        const std::string id = cached.event.event_id;
        if (!seen.insert(id).second)
            continue;
        // The old place is given up before the room in the last chunk is checked. If the last
        // chunk holds 128 events and one of them arrives again, it drops to 127 and the event goes
        // back in at its end.
        if (where_.contains(id))
            unlink(id);
        else
            ++fresh;
        if (chunks_.empty() || chunks_.back().gap ||
            chunks_.back().events.size() >= chunk_capacity) {
            EventChunk chunk;
            chunk.id = next_id_++;
            chunks_.push_back(std::move(chunk));
        }
        auto& back = chunks_.back();
        // Only the first append since the last take records the size. A chunk of 10 that grows by
        // three events keeps 10, the number of rows the store already has unchanged.
        kept_heads_.try_emplace(back.id, back.events.size());
        back.events.push_back(std::move(cached));
        where_[id] = back.id;
        placed_.insert(id);
        dirty_.insert(back.id);
    }
    normalise();
    return fresh;
}

void LinkedChunks::push_gap(std::string prev_batch) {
    // Two gaps never stand side by side at the end: the existing one takes the newer token and
    // keeps its id.
    if (!chunks_.empty() && chunks_.back().gap) {
        chunks_.back().prev_batch = std::move(prev_batch);
        dirty_.insert(chunks_.back().id);
        return;
    }
    EventChunk gap;
    gap.id = next_id_++;
    gap.gap = true;
    gap.prev_batch = std::move(prev_batch);
    dirty_.insert(gap.id);
    chunks_.push_back(std::move(gap));
}

// Splits events, oldest first, into full chunks with the remainder last: 300 events become 128,
// 128 and 44. The chunks are indexed and marked dirty here, but the caller must still insert them
// into the list.
std::vector<EventChunk> LinkedChunks::make_event_chunks(std::vector<CachedEvent> events) {
    std::vector<EventChunk> out;
    for (auto& cached : events) {
        if (out.empty() || out.back().events.size() >= chunk_capacity) {
            EventChunk chunk;
            chunk.id = next_id_++;
            dirty_.insert(chunk.id);
            out.push_back(std::move(chunk));
        }
        where_[cached.event.event_id] = out.back().id;
        placed_.insert(cached.event.event_id);
        out.back().events.push_back(std::move(cached));
    }
    return out;
}

// Works out which events of the page to keep, removes the old gap, then inserts the new runs where
// it stood, with a new gap ahead of them if history goes on. Even an empty page with a token swaps
// the gap for one with a new id, so a gap id held from before the call no longer resolves.
GapFill LinkedChunks::fill_gap(std::optional<std::int64_t> gap_id, std::vector<CachedEvent> events,
                               std::optional<std::string> next_token,
                               const std::function<bool(const std::string&)>& stored_before) {
    GapFill result;
    std::size_t position = 0;
    if (gap_id) {
        position = index_of(*gap_id);
        // Filled or cleared while the answer was on its way: nothing left to put it in.
        if (position == npos || !chunks_[position].gap)
            return result;
    }
    std::vector<CachedEvent> kept;
    std::unordered_set<std::string> seen;
    bool start = false;
    // Newest first, as the server walked: the first event already cached before the gap is where
    // this stretch of history joins the one the cache has.
    for (auto cached = events.rbegin(); cached != events.rend(); ++cached) {
        const std::string id = cached->event.event_id;
        // The walk runs from the newest end, so of two copies in one page the later one is kept.
        if (!seen.insert(id).second)
            continue;
        if (const auto found = where_.find(id); found != where_.end()) {
            const auto index = index_of(found->second);
            // With the gap at index 2, an event cached in chunk 1 ends the walk, and it and
            // everything older in the page are dropped. One cached in chunk 3 is moved into the
            // filled stretch instead, and is not counted as new.
            if (gap_id && index != npos && index < position) {
                result.met_cached = true;
                break;
            }
            unlink(id);
            // The chunk it left may be gone; the gap's place is found again below.
        } else if (stored_before && stored_before(id)) {
            // Held only by an older chunk not read yet: that chunk is before every gap here.
            result.met_cached = true;
            break;
        } else {
            ++result.new_events;
        }
        start = start || is_create_event(cached->event);
        kept.push_back(std::move(*cached));
    }
    std::reverse(kept.begin(), kept.end());

    if (gap_id) {
        position = index_of(*gap_id);
        removed_.insert(*gap_id);
        // A removed id must not stay dirty, or the store would be told to both write and delete
        // the same chunk.
        dirty_.erase(*gap_id);
        chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(position));
    }
    auto fresh = make_event_chunks(std::move(kept));
    // Meeting cached events, reaching the create event or having no token each mean there is
    // nothing left to fetch here, so no gap is left behind.
    if (!result.met_cached && !start && next_token) {
        EventChunk gap;
        gap.id = next_id_++;
        gap.gap = true;
        gap.prev_batch = std::move(*next_token);
        dirty_.insert(gap.id);
        fresh.insert(fresh.begin(), std::move(gap));
    }
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(position),
                   std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    normalise();
    return result;
}

// Swaps the event in place, so its position and index entry stay valid. It is not added to the
// placed events, since its chunk does not change.
bool LinkedChunks::replace(const CachedEvent& event) {
    const auto found = where_.find(event.event.event_id);
    if (found == where_.end())
        return false;
    const auto index = index_of(found->second);
    if (index == npos)
        return false;
    for (auto& cached : chunks_[index].events) {
        if (cached.event.event_id != event.event.event_id)
            continue;
        cached = event;
        dirty_.insert(chunks_[index].id);
        kept_heads_[chunks_[index].id] = 0;
        return true;
    }
    return false;
}

// The id counter is not reset: the old ids are now listed as removed, and reusing one would make a
// new chunk look deleted.
void LinkedChunks::clear() {
    for (const auto& chunk : chunks_)
        removed_.insert(chunk.id);
    chunks_.clear();
    where_.clear();
    dirty_.clear();
    kept_heads_.clear();
    placed_.clear();
}

// Empty runs go, and of two gaps side by side only the later stays: its token reaches back over
// the stretch the earlier one stood for.
void LinkedChunks::normalise() {
    // Removing a chunk steps back one place. For a gap, an empty run and a gap, dropping the run
    // at index 1 returns to index 0, which now sees the second gap and goes too.
    for (std::size_t i = 0; i < chunks_.size();) {
        const bool empty_run = !chunks_[i].gap && chunks_[i].events.empty();
        const bool shadowed_gap = chunks_[i].gap && i + 1 < chunks_.size() && chunks_[i + 1].gap;
        if (empty_run || shadowed_gap) {
            removed_.insert(chunks_[i].id);
            dirty_.erase(chunks_[i].id);
            chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(i));
            // What now stands before may have a gap right after it.
            i = i > 0 ? i - 1 : 0;
            continue;
        }
        ++i;
    }
}

} // namespace pomeli::mx
