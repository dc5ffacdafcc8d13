// What the event cache's files share: one room's cache as memory holds it, and reading events
// out of the answers and the store. The timeline area's own header.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/store/event_cache_store.hpp"
#include "matrix-client/src/timeline/event_cache.hpp"
#include "matrix-client/src/timeline/linked_chunks.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pomeli::mx {

// The encoding of the events of the chunk last written, one by one, so that a chunk that only
// grew at its end is written again without encoding its earlier events again.
struct EncodedChunk {
    std::int64_t id = -1; // none
    std::vector<std::vector<std::uint8_t>> events;
};

struct EventCache::RoomCache {
    LinkedChunks chunks;
    std::map<std::int64_t, ChunkLinks> stored; // each chunk's row as the store has it
    // The stored chunks not read into `chunks` yet, oldest first; all older than those read.
    std::vector<std::int64_t> unread;
    // The room's chunks were stored before events were indexed: all are read, and every event
    // is indexed with the room's next write.
    bool index_pending = false;
    std::string room_version = "1";
    bool version_changed = false;
    // Redactions by the event they redact, so a target that comes later is redacted on arrival.
    std::unordered_map<std::string, CachedEvent> redactions;
    // Encrypted events by ID: their clear event, or nothing while no key opens them, with the
    // session that refused them.
    struct Decryption {
        std::optional<DecryptedEvent> clear;
        std::string session_id;
    };
    std::unordered_map<std::string, Decryption> decryptions;
    std::map<std::string, ThreadEvents, std::less<>> threads; // by root
    EncodedChunk encoded;
};

namespace event_cache_detail {

// One answer never asks for more than this; a larger count takes several requests.
inline constexpr std::size_t max_page_events = 1000;
// A server that keeps handing out tokens without events must not keep a pagination going.
inline constexpr int max_empty_pages = 3;
// History comes with the members of its senders, so an old sender who has since left (and whom
// sync no longer names) shows under their name rather than their user ID.
inline constexpr std::string_view history_filter = R"({"lazy_load_members":true})";

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key);
// An event of an answer or of a stored chunk; nothing for one that cannot be placed.
std::optional<CachedEvent> read_cached_event(const nlohmann::json& raw);
// Remembers the redactions among `events`, by the event each redacts.
void note_redactions(std::unordered_map<std::string, CachedEvent>& redactions,
                     const std::vector<CachedEvent>& events);
Error gone_error();
bool is_redacted(const TimelineEvent& event);

// A chunk's stored value, and a stored chunk read back; store_damaged for one that does not read.
std::vector<std::uint8_t> chunk_value(const EventChunk& chunk);
// The same value, taking the encodings of the first `kept` events from `encoded` when it holds
// this chunk's, and keeping this chunk's encodings there.
std::vector<std::uint8_t> chunk_value(const EventChunk& chunk, EncodedChunk& encoded,
                                      std::size_t kept);
// The value of a run of the chunk's events after its first `kept`, which the store holds
// already; `encoded` keeps following the chunk when it held exactly those.
std::vector<std::uint8_t> chunk_tail_value(const EventChunk& chunk, EncodedChunk& encoded,
                                           std::size_t kept);
// A chunk gains runs beside its row up to this many; the next change writes it whole again, so
// reading a chunk never opens more than this many values beside its own.
inline constexpr std::uint32_t max_chunk_runs = 16;
std::expected<EventChunk, Error> read_stored_chunk(const EventCacheStore& store,
                                                   std::string_view room_id, std::int64_t id);
// The target as its redaction leaves it.
CachedEvent redacted_by(CachedEvent target, const CachedEvent& redaction,
                        std::string_view room_version);

// The unread chunk that holds the event, by the store's index; nothing when the event is in
// memory or not cached.
std::expected<std::optional<std::int64_t>, Error>
unread_chunk_of(const EventCacheStore& store, std::string_view room_id, const LinkedChunks& chunks,
                const std::vector<std::int64_t>& unread, const std::string& event_id);
// Events arriving again that an unread chunk holds move to where they arrive: they leave that
// chunk in the store, so the room keeps each event once. True when any did.
std::expected<bool, Error> move_out_of_unread(EventCacheStore& store, std::string_view room_id,
                                              const LinkedChunks& chunks,
                                              std::map<std::int64_t, ChunkLinks>& stored,
                                              const std::vector<std::int64_t>& unread,
                                              const std::vector<CachedEvent>& arrived);
// Redactions among `arrived` whose targets an unread chunk holds are applied to it in the store,
// so the target reads redacted whenever its chunk is read.
std::expected<void, Error>
redact_unread(EventCacheStore& store, std::string_view room_id, const LinkedChunks& chunks,
              std::map<std::int64_t, ChunkLinks>& stored, const std::vector<std::int64_t>& unread,
              const std::vector<CachedEvent>& arrived, std::string_view room_version);

} // namespace event_cache_detail
} // namespace pomeli::mx
