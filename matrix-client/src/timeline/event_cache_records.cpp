// How the event cache's chunks and events are written in the store and read back.
#include "matrix-client/src/core/json_values.hpp"
#include "matrix-client/src/core/msgpack_header.hpp"
#include "matrix-client/src/store/event_cache_store.hpp"
#include "matrix-client/src/timeline/event_cache_room.hpp"
#include "matrix-client/src/timeline/redaction.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace pomeli::mx {

using namespace event_cache_detail;

namespace {

// The relation a redacted event had, kept beside it: its content no longer says.
constexpr std::string_view kept_relation_key = "pomeli.relation";

// Builds on the event's own JSON and adds what that alone would lose; read_cached_event takes both
// extras back out, so the keys here and there must stay in step.
nlohmann::json write_cached_event(const CachedEvent& cached) {
    auto out = to_json(cached.event);
    if (cached.redacts)
        out["redacts"] = *cached.redacts;
    // A relation still in the content needs no second copy. The separate key is written only when
    // the content lacks `m.relates_to`.
    if (cached.event.relation && !cached.event.content.contains("m.relates_to")) {
        const auto& relation = *cached.event.relation;
        out[std::string(kept_relation_key)] = {{"rel_type", relation.rel_type},
                                               {"event_id", relation.event_id}};
        if (relation.key)
            out[std::string(kept_relation_key)]["key"] = *relation.key;
    }
    return out;
}

// {"events": [...]} from the events' encodings, as chunk_value writes it.
std::vector<std::uint8_t> events_value(const std::vector<std::vector<std::uint8_t>>& parts) {
    // Joins finished encodings without decoding them. MessagePack puts a count before an array's
    // elements and nothing between them, so two parts become map(1), "events", array(2), part 0,
    // part 1. Each part must therefore be exactly one complete value, or the count no longer fits
    // what follows.
    std::vector<std::uint8_t> value;
    put_msgpack_header(value, MsgpackContainer::map, 1);
    nlohmann::json::to_msgpack(nlohmann::json("events"), value);
    put_msgpack_header(value, MsgpackContainer::array, parts.size());
    for (const auto& part : parts)
        value.insert(value.end(), part.begin(), part.end());
    return value;
}

std::optional<EventChunk> read_chunk(std::int64_t id, std::span<const std::uint8_t> bytes) {
    // Strict and without exceptions: malformed or trailing bytes give a discarded value, which
    // fails the object test below instead of throwing.
    const auto value = nlohmann::json::from_msgpack(bytes.begin(), bytes.end(), true, false);
    if (!value.is_object())
        return std::nullopt;
    EventChunk chunk;
    chunk.id = id;
    if (auto gap = string_member(value, "gap")) {
        chunk.gap = true;
        chunk.prev_batch = std::move(*gap);
        return chunk;
    }
    const auto* events = json_member(value, "events");
    if (!events || !events->is_array())
        return std::nullopt;
    // One event that does not read is left out and the rest are kept, so the chunk can come back
    // with fewer events than were stored.
    for (const auto& raw : *events)
        if (auto cached = read_cached_event(raw))
            chunk.events.push_back(std::move(*cached));
    return chunk;
}

} // namespace

std::optional<CachedEvent> event_cache_detail::read_cached_event(const nlohmann::json& raw) {
    auto event = read_timeline_event(raw);
    if (!event)
        return std::nullopt;
    CachedEvent cached{std::move(*event), std::nullopt};
    // A relation read from the event itself wins; the kept one only fills its absence.
    if (const auto* kept = json_member(raw, kept_relation_key); kept && !cached.event.relation) {
        TimelineEvent::Relation relation;
        relation.rel_type = string_member(*kept, "rel_type").value_or("");
        relation.event_id = string_member(*kept, "event_id").value_or("");
        relation.key = string_member(*kept, "key");
        cached.event.relation = std::move(relation);
    }
    cached.redacts = redaction_target(raw);
    return cached;
}

// Encodes the whole chunk, taking the first `kept` events from `encoded`, so the caller must pass
// a count of leading events unchanged since they were encoded. With 5 encodings, `kept` 3 and 4
// events now, three are reused and only the last is encoded. A gap leaves `encoded` untouched.
std::vector<std::uint8_t> event_cache_detail::chunk_value(const EventChunk& chunk,
                                                          EncodedChunk& encoded, std::size_t kept) {
    if (chunk.gap)
        return chunk_value(chunk);
    std::vector<std::vector<std::uint8_t>> parts;
    parts.reserve(chunk.events.size());
    const std::size_t reused =
        encoded.id == chunk.id ? std::min({kept, encoded.events.size(), chunk.events.size()}) : 0;
    parts.insert(
        parts.end(), std::make_move_iterator(encoded.events.begin()),
        std::make_move_iterator(encoded.events.begin() + static_cast<std::ptrdiff_t>(reused)));
    for (std::size_t i = reused; i < chunk.events.size(); ++i)
        parts.push_back(nlohmann::json::to_msgpack(write_cached_event(chunk.events[i])));
    // The value is built before `parts` moves into `encoded`, which then matches the chunk event
    // for event.
    auto value = events_value(parts);
    encoded = EncodedChunk{chunk.id, std::move(parts)};
    return value;
}

// Encodes only the events from index `kept` on, as a run that read_stored_chunk appends to the
// stored ones: with 7 events and `kept` 5, the last two. `kept` must not exceed the chunk's event
// count, since the unsigned subtraction below would wrap.
std::vector<std::uint8_t> event_cache_detail::chunk_tail_value(const EventChunk& chunk,
                                                               EncodedChunk& encoded,
                                                               std::size_t kept) {
    // The encodings follow the chunk only while they hold exactly its stored events.
    if (encoded.id != chunk.id || encoded.events.size() != kept)
        encoded = EncodedChunk{};
    std::vector<std::vector<std::uint8_t>> parts;
    parts.reserve(chunk.events.size() - kept);
    for (std::size_t i = kept; i < chunk.events.size(); ++i)
        parts.push_back(nlohmann::json::to_msgpack(write_cached_event(chunk.events[i])));
    auto value = events_value(parts);
    // Encodings that belong to this chunk grow by the new run, here from 5 to 7, so a later
    // chunk_value can reuse them.
    if (encoded.id == chunk.id)
        encoded.events.insert(encoded.events.end(), std::make_move_iterator(parts.begin()),
                              std::make_move_iterator(parts.end()));
    return value;
}

std::vector<std::uint8_t> event_cache_detail::chunk_value(const EventChunk& chunk) {
    nlohmann::json value = nlohmann::json::object();
    if (chunk.gap) {
        // The key's presence is what tells read_chunk this is a gap, so a run of events must never
        // carry it.
        value["gap"] = chunk.prev_batch;
    } else {
        auto events = nlohmann::json::array();
        for (const auto& cached : chunk.events)
            events.push_back(write_cached_event(cached));
        value["events"] = std::move(events);
    }
    return nlohmann::json::to_msgpack(value);
}

std::expected<EventChunk, Error> event_cache_detail::read_stored_chunk(const EventCacheStore& store,
                                                                       std::string_view room_id,
                                                                       std::int64_t id) {
    auto row = store.load_chunk(room_id, id);
    if (!row)
        return std::unexpected(row.error());
    // A missing row ends as damage too, just like bytes that do not read; only the store's own
    // failure passes through as it is.
    auto chunk = *row ? read_chunk(id, (*row)->value.bytes()) : std::nullopt;
    const auto damaged = [] {
        return std::unexpected(
            Error::make(ErrorKind::store_damaged, "a cached chunk does not read"));
    };
    if (!chunk)
        return damaged();
    // Tails are appended in the order the store returns them, which becomes the order of events. A
    // gap holds no events, so a gap with a tail, or a tail that is itself a gap, counts as damage.
    for (const auto& tail : (*row)->tails) {
        auto run = read_chunk(id, tail.bytes());
        if (!run || run->gap || chunk->gap)
            return damaged();
        chunk->events.insert(chunk->events.end(), std::make_move_iterator(run->events.begin()),
                             std::make_move_iterator(run->events.end()));
    }
    return std::move(*chunk);
}

} // namespace pomeli::mx
