// One room's cached events as an ordered list of chunks: runs of events and gaps. The rules of
// where an event goes live here, apart from the store and the network, so they can be checked on
// their own. The timeline area's own header.
#pragma once

#include "matrix-client/src/timeline/event_cache.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pomeli::mx {

struct GapFill {
    std::size_t new_events = 0; // events not cached before
    bool met_cached = false;    // the answer reached events cached before the gap: it closed
};

class LinkedChunks {
  public:
    // Big enough that a page of history is a few rows, small enough that appending one live
    // event rewrites little.
    static constexpr std::size_t chunk_capacity = 128;

    LinkedChunks() = default;
    // Chunks in order, oldest first, as they were stored: the newest part of the room's list when
    // `first_free_id` says which ids the chunks not held here already took.
    explicit LinkedChunks(std::vector<EventChunk> chunks, std::int64_t first_free_id = 1);

    const std::vector<EventChunk>& chunks() const { return chunks_; }
    bool empty() const { return chunks_.empty(); }
    const CachedEvent* find(const std::string& event_id) const;
    std::optional<std::int64_t> chunk_of(const std::string& event_id) const;
    // The gap nearest the live end: what back-pagination fills next.
    std::optional<std::int64_t> latest_gap() const;
    std::optional<std::string> gap_token(std::int64_t gap_id) const;
    // The first event of the run right after the gap, if one follows it.
    const CachedEvent* first_after(std::int64_t gap_id) const;
    void set_gap_token(std::int64_t gap_id, std::string prev_batch);

    // Events at the live end, oldest first; one cached already moves there. Returns how many
    // were new.
    std::size_t append(std::vector<CachedEvent> events);
    void push_gap(std::string prev_batch);
    // Back-paginated events, oldest first, in place of the gap (or, with no gap id, before
    // everything). A new gap with `next_token` goes before them unless the answer met cached
    // events or there is no token. `stored_before` names events cached in older chunks that
    // are not held here.
    GapFill fill_gap(std::optional<std::int64_t> gap_id, std::vector<CachedEvent> events,
                     std::optional<std::string> next_token,
                     const std::function<bool(const std::string&)>& stored_before = {});
    // Older chunks read from the store, oldest first, put before everything held; they are
    // stored already, so nothing is marked changed.
    void prepend(std::vector<EventChunk> older);
    // Replaces a cached event where it stands; false when it is not cached.
    bool replace(const CachedEvent& event);
    void clear();

    // Chunks changed or removed since the last take, for the store.
    std::set<std::int64_t> take_dirty() { return std::exchange(dirty_, {}); }
    std::set<std::int64_t> take_removed() { return std::exchange(removed_, {}); }
    // Of the chunks that only grew at their end since the last take: how many of their first
    // events stayed as they were. A chunk not named here may have changed anywhere.
    std::map<std::int64_t, std::size_t> take_kept_heads() { return std::exchange(kept_heads_, {}); }
    // Events put into a chunk since the last take, with the chunk that holds them now.
    std::vector<std::pair<std::string, std::int64_t>> take_placed();
    // Every event held counts as placed, for an index that knows none of them.
    void place_all();

  private:
    std::size_t index_of(std::int64_t chunk_id) const;
    void unlink(const std::string& event_id);
    std::vector<EventChunk> make_event_chunks(std::vector<CachedEvent> events);
    void normalise();
    void reindex();

    std::vector<EventChunk> chunks_;
    std::unordered_map<std::string, std::int64_t> where_; // event ID to its chunk
    std::int64_t next_id_ = 1;
    std::set<std::int64_t> dirty_;
    std::map<std::int64_t, std::size_t> kept_heads_;
    std::set<std::int64_t> removed_;
    std::unordered_set<std::string> placed_;
};

} // namespace pomeli::mx
