// The event cache store: each room's cached events as a linked list of chunks (a run of events,
// or a gap), every chunk one row whose value is sealed and whose room is a keyed hash.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/store/store_database.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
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
};

class EventCacheStore : public SealedKeyValueStore {
  public:
    using SealedKeyValueStore::SealedKeyValueStore;

    // Writes (or replaces) one chunk of the room. Failures: invalid_input, store_io.
    std::expected<void, Error> put_chunk(std::string_view room_id, const ChunkLinks& links,
                                         std::span<const std::uint8_t> value);
    std::expected<void, Error> set_chunk_links(std::string_view room_id, const ChunkLinks& links);
    std::expected<void, Error> remove_chunk(std::string_view room_id, std::int64_t id);
    // Every chunk of the room with its value opened, in no particular order. Failures:
    // store_damaged (a value that does not open), store_io.
    std::expected<std::vector<StoredChunk>, Error> load_chunks(std::string_view room_id) const;
    // The links of every chunk of the room, values left sealed.
    std::expected<std::vector<ChunkLinks>, Error> chunk_links(std::string_view room_id) const;
    // Removes every room's chunks.
    std::expected<void, Error> clear_chunks();
    // The bytes the store's pages take.
    std::expected<std::uint64_t, Error> size_bytes() const;
};

} // namespace pomeli::mx
