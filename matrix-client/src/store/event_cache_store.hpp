// The event cache store: each room's cached events as a linked list of chunks (a run of events,
// or a gap), every chunk one row whose value is sealed and whose room is a keyed hash, and an index
// from each event to its chunk, so one event is found without opening the whole room.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/store/store_database.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pomeli::mx {

// A chunk's place in its room's list. The count of its events is kept beside the sealed value,
// so the list can be walked and counted without opening a single value.
struct ChunkLinks {
    std::int64_t id = 0;
    std::optional<std::int64_t> prev;
    std::optional<std::int64_t> next;
    std::uint64_t event_count = 0;

    bool operator==(const ChunkLinks&) const = default;
};

struct StoredChunk {
    ChunkLinks links;
    SecretBuffer value;
    // Runs of events added after the value was written, oldest first: they follow its events.
    std::vector<SecretBuffer> tails;
};

class EventCacheStore : public SealedKeyValueStore {
  public:
    using SealedKeyValueStore::SealedKeyValueStore;

    // Writes (or replaces) one chunk of the room, its added runs dropped. Failures:
    // invalid_input, store_io.
    std::expected<void, Error> put_chunk(std::string_view room_id, const ChunkLinks& links,
                                         std::span<const std::uint8_t> value);
    // Adds a run of `count` events after the chunk's events and its `runs` runs (as
    // `chunk_tails` counts them), without writing the chunk again.
    std::expected<void, Error> append_to_chunk(std::string_view room_id, std::int64_t id,
                                               std::uint32_t runs, std::uint64_t count,
                                               std::span<const std::uint8_t> value);
    // How many runs were added to the chunk since it was last written whole.
    std::expected<std::uint32_t, Error> chunk_tails(std::string_view room_id,
                                                    std::int64_t id) const;
    std::expected<void, Error> set_chunk_links(std::string_view room_id, const ChunkLinks& links);
    // Removes the chunk and the index rows that still point at it.
    std::expected<void, Error> remove_chunk(std::string_view room_id, std::int64_t id);
    // Every chunk of the room with its value opened, in no particular order. Failures:
    // store_damaged (a value that does not open), store_io.
    std::expected<std::vector<StoredChunk>, Error> load_chunks(std::string_view room_id) const;
    // One chunk with its value opened; nothing when the room has no such chunk.
    std::expected<std::optional<StoredChunk>, Error> load_chunk(std::string_view room_id,
                                                                std::int64_t id) const;

    // Points each event at the chunk that now holds it.
    std::expected<void, Error>
    index_events(std::string_view room_id,
                 std::span<const std::pair<std::string, std::int64_t>> placed);
    // The chunk that holds the event, by the index; nothing for an event the room never cached.
    std::expected<std::optional<std::int64_t>, Error> event_chunk(std::string_view room_id,
                                                                  std::string_view event_id) const;
    // Whether the room's chunks were stored before events were indexed, so the index knows none
    // of them yet.
    std::expected<bool, Error> index_missing(std::string_view room_id) const;
    std::expected<void, Error> mark_indexed(std::string_view room_id);
    // The links of every chunk of the room, values left sealed.
    std::expected<std::vector<ChunkLinks>, Error> chunk_links(std::string_view room_id) const;
    // Removes every room's chunks.
    std::expected<void, Error> clear_chunks();
    // The bytes the store's pages take.
    std::expected<std::uint64_t, Error> size_bytes() const;

  private:
    // Prepared once: a page of history looks up and indexes hundreds of events in a row.
    mutable SqliteStatement event_chunk_;
    SqliteStatement index_event_;
    // Every answer with events writes its room's newest chunk, or adds to it.
    SqliteStatement put_chunk_;
    SqliteStatement drop_tails_;
    SqliteStatement append_tail_;
    mutable SqliteStatement count_tails_;
};

} // namespace pomeli::mx
