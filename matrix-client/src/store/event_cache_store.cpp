// The event cache store's schema and its chunk rows.
#include "matrix-client/src/store/event_cache_store.hpp"

#include "matrix-client/src/store/store_set.hpp"

#include <sqlite3.h>

#include <array>

namespace pomeli::mx {

namespace {

// Keys are keyed hashes and values sealed, so the tables say nothing of what they hold.
// Rooms stored before the index existed are listed in `unindexed` until their events are
// indexed: the keyed hashes cannot be computed in SQL.
// A chunk that only grew keeps its row: the events it gained are added beside it as runs in
// `chunk_tail`, read after its own, until the chunk is next written whole.
constexpr std::array<std::string_view, 4> migrations = {
    "CREATE TABLE kv(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
    "CREATE TABLE chunk(room BLOB NOT NULL, id INTEGER NOT NULL, prev INTEGER, next INTEGER,"
    " events INTEGER NOT NULL, value BLOB NOT NULL, PRIMARY KEY (room, id)) WITHOUT ROWID",
    "CREATE TABLE event(room BLOB NOT NULL, event BLOB NOT NULL, chunk INTEGER NOT NULL,"
    " PRIMARY KEY (room, event)) WITHOUT ROWID;"
    "CREATE INDEX event_by_chunk ON event(room, chunk);"
    "CREATE TABLE unindexed(room BLOB PRIMARY KEY NOT NULL) WITHOUT ROWID;"
    "INSERT INTO unindexed SELECT DISTINCT room FROM chunk",
    "CREATE TABLE chunk_tail(room BLOB NOT NULL, id INTEGER NOT NULL, part INTEGER NOT NULL,"
    " events INTEGER NOT NULL, value BLOB NOT NULL, PRIMARY KEY (room, id, part)) WITHOUT ROWID",
};

// A chunk's events counted with those of its runs, as a column of a statement on `chunk`.
constexpr std::string_view held_events =
    "events + (SELECT COALESCE(SUM(t.events), 0) FROM chunk_tail t"
    " WHERE t.room = chunk.room AND t.id = chunk.id)";

// Resets a kept statement however its use ends, so it never holds the store's read lock.
struct ResetAfter {
    // Borrowed: the guard resets the statement but does not finalize it, as the store keeps it for
    // the next call.
    sqlite3_stmt* statement;
    // Locals go in reverse order, so a guard declared after the bound buffers drops the bindings
    // while those bytes still exist. Declare it after them.
    ~ResetAfter() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

// A chunk's value is bound to its room and its number, so one cannot stand in for another.
std::vector<std::uint8_t> chunk_row(const KeyHash& room, std::int64_t id) {
    // The hash followed by the ID in eight bytes, highest first. ID 258 ends in 00 00 00 00 00 00
    // 01 02. Writing and reading must build the same bytes, or the value will not open.
    std::vector<std::uint8_t> row(room.begin(), room.end());
    // Taken as unsigned so the shifts work on plain bits; ID -1 becomes eight bytes of FF.
    const auto value = static_cast<std::uint64_t>(id);
    for (int shift = 56; shift >= 0; shift -= 8)
        row.push_back(static_cast<std::uint8_t>(value >> shift));
    return row;
}

// Every chunk statement names its chunk by the room's keyed hash and its ID, as ?1 and ?2.
void bind_chunk(sqlite3_stmt* statement, const KeyHash& room, std::int64_t id) {
    // The hash is bound in place, so the caller's `room` must live until the statement is reset or
    // done with. Further parameters of these statements start at ?3.
    sqlite3_bind_blob(statement, 1, room.data(), static_cast<int>(room.size()), SQLITE_STATIC);
    sqlite3_bind_int64(statement, 2, id);
}

// A run's value is bound to its chunk and its place after it.
std::vector<std::uint8_t> tail_row(const KeyHash& room, std::int64_t id, std::int64_t part) {
    // Adds the run's number to the chunk's bytes in the same eight-byte form: run 2 of chunk 7
    // ends in the bytes of 7, then those of 2. The fixed width keeps the two numbers apart.
    auto row = chunk_row(room, id);
    const auto value = static_cast<std::uint64_t>(part);
    for (int shift = 56; shift >= 0; shift -= 8)
        row.push_back(static_cast<std::uint8_t>(value >> shift));
    return row;
}

// The chunk's runs, opened, oldest first.
std::expected<std::vector<SecretBuffer>, Error> read_tails(const StoreDatabase& db,
                                                           const KeyHash& room, std::int64_t id) {
    // The order matters: runs are numbered as they are added, so sorting by `part` gives the
    // events back in the order they were appended.
    auto statement =
        db.prepare("SELECT part, value FROM chunk_tail WHERE room = ?1 AND id = ?2 ORDER BY part");
    if (!statement)
        return std::unexpected(statement.error());
    auto* s = statement->get();
    bind_chunk(s, room, id);
    std::vector<SecretBuffer> tails;
    int code = SQLITE_OK;
    while ((code = sqlite3_step(s)) == SQLITE_ROW) {
        const auto bytes = column_blob(s, 1);
        // The run's number comes from its row and goes into the bytes the value is bound to, so a
        // run moved to another number does not open.
        auto value =
            db.open_sealed("chunk_tail", tail_row(room, id, sqlite3_column_int64(s, 0)), bytes);
        if (!value)
            return std::unexpected(value.error());
        tails.push_back(std::move(*value));
    }
    if (code != SQLITE_DONE)
        return std::unexpected(db.failure(code, "read chunk runs"));
    // Empty for a chunk without runs, which is the usual state after put_chunk.
    return tails;
}

// A missing link is stored as NULL, which keeps it distinct from a link to chunk 0.
void bind_optional(sqlite3_stmt* statement, int index, const std::optional<std::int64_t>& value) {
    if (value)
        sqlite3_bind_int64(statement, index, *value);
    else
        sqlite3_bind_null(statement, index);
}

// The type is asked first because SQLite reads a NULL as the integer 0, which would look like a
// link to chunk 0.
std::optional<std::int64_t> column_optional(sqlite3_stmt* statement, int index) {
    if (sqlite3_column_type(statement, index) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(statement, index);
}

} // namespace

const StoreSchema& event_cache_store_schema() {
    static const StoreSchema schema{"event-cache", event_cache_store_file, migrations, false};
    return schema;
}

// Writes a chunk whole: its row is replaced, then its runs are dropped. Nothing here opens a
// transaction, so both steps hold together only inside the caller's; alone, a failing second step
// would leave the new value beside the old runs.
std::expected<void, Error> EventCacheStore::put_chunk(std::string_view room_id,
                                                      const ChunkLinks& links,
                                                      std::span<const std::uint8_t> value) {
    const auto room = db_.key_hash(room_id);
    if (!room)
        return std::unexpected(room.error());
    auto sealed = db_.seal("chunk", chunk_row(*room, links.id), value);
    if (!sealed)
        return std::unexpected(sealed.error());
    // Replacing swaps the entire row, links included: an absent `prev` or `next` clears what was
    // stored before.
    const auto statement =
        db_.kept(put_chunk_, "INSERT OR REPLACE INTO chunk(room, id, prev, next, events, value)"
                             " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!statement)
        return std::unexpected(statement.error());
    auto* s = *statement;
    ResetAfter reset{s};
    bind_chunk(s, *room, links.id);
    bind_optional(s, 3, links.prev);
    bind_optional(s, 4, links.next);
    // This counts the events inside the value alone. Readers add the counts of the runs, which is
    // right again once the runs are gone.
    sqlite3_bind_int64(s, 5, static_cast<std::int64_t>(links.event_count));
    sqlite3_bind_blob(s, 6, sealed->data(), static_cast<int>(sealed->size()), SQLITE_STATIC);
    if (const int code = sqlite3_step(s); code != SQLITE_DONE)
        return std::unexpected(db_.failure(code, "store chunk"));
    // The value holds every event now: runs left beside it would repeat them.
    const auto drop = db_.kept(drop_tails_, "DELETE FROM chunk_tail WHERE room = ?1 AND id = ?2");
    // Deleting nothing is a success too, so a new chunk or one without runs takes the same path.
    if (!drop)
        return std::unexpected(drop.error());
    auto* d = *drop;
    ResetAfter reset_drop{d};
    bind_chunk(d, *room, links.id);
    if (const int code = sqlite3_step(d); code != SQLITE_DONE)
        return std::unexpected(db_.failure(code, "store chunk"));
    return {};
}

// Gives the number that append_to_chunk expects as `runs`. A chunk that is not stored gives 0, the
// same as one without runs.
std::expected<std::uint32_t, Error> EventCacheStore::chunk_tails(std::string_view room_id,
                                                                 std::int64_t id) const {
    const auto room = db_.key_hash(room_id);
    if (!room)
        return std::unexpected(room.error());
    const auto statement =
        db_.kept(count_tails_, "SELECT COUNT(*) FROM chunk_tail WHERE room = ?1 AND id = ?2");
    if (!statement)
        return std::unexpected(statement.error());
    auto* s = *statement;
    ResetAfter reset{s};
    bind_chunk(s, *room, id);
    // COUNT gives one row even when nothing matches, so here SQLITE_DONE would be a failure as
    // well.
    if (const int code = sqlite3_step(s); code != SQLITE_ROW)
        return std::unexpected(db_.failure(code, "count chunk runs"));
    // The column is read before the guard's destructor resets the statement and ends the row.
    return static_cast<std::uint32_t>(sqlite3_column_int64(s, 0));
}

// Adds a run without reading or rewriting the chunk's own row, so the cost follows the new events
// and not the chunk's size. It does not check that the chunk exists; that is up to the caller.
std::expected<void, Error> EventCacheStore::append_to_chunk(std::string_view room_id,
                                                            std::int64_t id, std::uint32_t runs,
                                                            std::uint64_t count,
                                                            std::span<const std::uint8_t> value) {
    const auto room = db_.key_hash(room_id);
    if (!room)
        return std::unexpected(room.error());
    // Runs go only all at once, so they are numbered 1 to their count.
    const auto part = static_cast<std::int64_t>(runs) + 1;
    // With two runs stored, the new one is part 3. The number is sealed in as well as stored, so
    // it has to be settled before sealing.
    auto sealed = db_.seal("chunk_tail", tail_row(*room, id, part), value);
    if (!sealed)
        return std::unexpected(sealed.error());
    // A plain INSERT on purpose: if `runs` is too low, the primary key is already taken and the
    // call fails, where a replace would lose the earlier run's events.
    const auto statement =
        db_.kept(append_tail_, "INSERT INTO chunk_tail(room, id, part, events, value)"
                               " VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!statement)
        return std::unexpected(statement.error());
    auto* s = *statement;
    ResetAfter reset{s};
    bind_chunk(s, *room, id);
    sqlite3_bind_int64(s, 3, part);
    // The count of this run alone. A chunk of 50 events with runs of 3 and 2 is reported as 55 by
    // the loading methods.
    sqlite3_bind_int64(s, 4, static_cast<std::int64_t>(count));
    sqlite3_bind_blob(s, 5, sealed->data(), static_cast<int>(sealed->size()), SQLITE_STATIC);
    if (const int code = sqlite3_step(s); code != SQLITE_DONE)
        return std::unexpected(db_.failure(code, "add to chunk"));
    return {};
}

// Changes the links and leaves value, count and runs alone; `links.event_count` is ignored. Both
// links are written, so an absent one clears the stored link. A chunk that is not stored changes
// no row and still gives success.
std::expected<void, Error> EventCacheStore::set_chunk_links(std::string_view room_id,
                                                            const ChunkLinks& links) {
    const auto room = db_.key_hash(room_id);
    if (!room)
        return std::unexpected(room.error());
    auto statement =
        db_.prepare("UPDATE chunk SET prev = ?3, next = ?4 WHERE room = ?1 AND id = ?2");
    if (!statement)
        return std::unexpected(statement.error());
    auto* s = statement->get();
    bind_chunk(s, *room, links.id);
    bind_optional(s, 3, links.prev);
    bind_optional(s, 4, links.next);
    if (const int code = sqlite3_step(s); code != SQLITE_DONE)
        return std::unexpected(db_.failure(code, "link chunk"));
    return {};
}

// Removes the chunk, its runs and the index entries that point at it. The neighbours' links are
// not mended here; set_chunk_links does that.
std::expected<void, Error> EventCacheStore::remove_chunk(std::string_view room_id,
                                                         std::int64_t id) {
    const auto room = db_.key_hash(room_id);
    if (!room)
        return std::unexpected(room.error());
    // All three take the room as ?1 and the chunk as ?2, so one binding call serves them. An event
    // since indexed under another chunk keeps its entry, because the last statement matches on the
    // chunk.
    for (const std::string_view sql : {"DELETE FROM chunk WHERE room = ?1 AND id = ?2",
                                       "DELETE FROM chunk_tail WHERE room = ?1 AND id = ?2",
                                       "DELETE FROM event WHERE room = ?1 AND chunk = ?2"}) {
        auto statement = db_.prepare(sql);
        if (!statement)
            return std::unexpected(statement.error());
        auto* s = statement->get();
        bind_chunk(s, *room, id);
        if (const int code = sqlite3_step(s); code != SQLITE_DONE)
            return std::unexpected(db_.failure(code, "remove chunk"));
    }
    return {};
}

// A chunk that is not stored gives an empty optional, not an error. One that is stored but does
// not open is an error.
std::expected<std::optional<StoredChunk>, Error>
EventCacheStore::load_chunk(std::string_view room_id, std::int64_t id) const {
    const auto room = db_.key_hash(room_id);
    if (!room)
        return std::unexpected(room.error());
    // The count is a subquery on `chunk`, so it already includes the runs that are read separately
    // below.
    auto statement = db_.prepare("SELECT prev, next, " + std::string(held_events) +
                                 ", value FROM chunk WHERE room = ?1 AND id = ?2");
    if (!statement)
        return std::unexpected(statement.error());
    auto* s = statement->get();
    bind_chunk(s, *room, id);
    const int code = sqlite3_step(s);
    if (code == SQLITE_DONE)
        return std::nullopt;
    if (code != SQLITE_ROW)
        return std::unexpected(db_.failure(code, "read chunk"));
    ChunkLinks links{id, column_optional(s, 0), column_optional(s, 1),
                     static_cast<std::uint64_t>(sqlite3_column_int64(s, 2))};
    // The value is opened while the statement still stands on its row; the next step or reset
    // would end the life of SQLite's column memory.
    const auto bytes = column_blob(s, 3);
    auto value = db_.open_sealed("chunk", chunk_row(*room, id), bytes);
    if (!value)
        return std::unexpected(value.error());
    // The runs are returned apart from the value, oldest first, so the caller reads the value and
    // then each run in turn.
    auto tails = read_tails(db_, *room, id);
    if (!tails)
        return std::unexpected(tails.error());
    return StoredChunk{links, std::move(*value), std::move(*tails)};
}

// Records which chunk holds each event. An event indexed before is moved to its new chunk, and
// within one call the last place wins: "$a" in 1 and then "$a" in 2 ends up in 2.
std::expected<void, Error>
EventCacheStore::index_events(std::string_view room_id,
                              std::span<const std::pair<std::string, std::int64_t>> placed) {
    if (placed.empty())
        return {};
    const auto room = db_.key_hash(room_id);
    if (!room)
        return std::unexpected(room.error());
    const auto statement = db_.kept(
        index_event_, "INSERT OR REPLACE INTO event(room, event, chunk) VALUES (?1, ?2, ?3)");
    if (!statement)
        return std::unexpected(statement.error());
    auto* s = *statement;
    // Entries before a failing one stay written unless the caller's transaction is rolled back.
    for (const auto& [event_id, chunk] : placed) {
        const auto event = db_.key_hash(event_id);
        if (!event)
            return std::unexpected(event.error());
        // Inside the loop on purpose: SQLite refuses new bindings on a stepped statement until it
        // is reset, and the guard must let go of `event` before that hash goes out of scope.
        ResetAfter reset{s};
        sqlite3_bind_blob(s, 1, room->data(), static_cast<int>(room->size()), SQLITE_STATIC);
        sqlite3_bind_blob(s, 2, event->data(), static_cast<int>(event->size()), SQLITE_STATIC);
        sqlite3_bind_int64(s, 3, chunk);
        if (const int code = sqlite3_step(s); code != SQLITE_DONE)
            return std::unexpected(db_.failure(code, "index event"));
    }
    return {};
}

// Answers from the index alone. While index_missing is true for the room, an empty result may just
// mean that the event is not indexed yet.
std::expected<std::optional<std::int64_t>, Error>
EventCacheStore::event_chunk(std::string_view room_id, std::string_view event_id) const {
    const auto room = db_.key_hash(room_id);
    if (!room)
        return std::unexpected(room.error());
    const auto event = db_.key_hash(event_id);
    if (!event)
        return std::unexpected(event.error());
    const auto statement =
        db_.kept(event_chunk_, "SELECT chunk FROM event WHERE room = ?1 AND event = ?2");
    if (!statement)
        return std::unexpected(statement.error());
    auto* s = *statement;
    ResetAfter reset{s};
    sqlite3_bind_blob(s, 1, room->data(), static_cast<int>(room->size()), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, event->data(), static_cast<int>(event->size()), SQLITE_STATIC);
    const int code = sqlite3_step(s);
    // No row is an ordinary answer here; any other code but SQLITE_ROW is a failure.
    if (code == SQLITE_DONE)
        return std::nullopt;
    if (code != SQLITE_ROW)
        return std::unexpected(db_.failure(code, "look up event"));
    return sqlite3_column_int64(s, 0);
}

// True while the room waits in `unindexed`. The migration fills that table from the rooms that had
// chunks at the time, so a room first stored later gives false.
std::expected<bool, Error> EventCacheStore::index_missing(std::string_view room_id) const {
    const auto room = db_.key_hash(room_id);
    if (!room)
        return std::unexpected(room.error());
    auto statement = db_.prepare("SELECT 1 FROM unindexed WHERE room = ?1");
    if (!statement)
        return std::unexpected(statement.error());
    auto* s = statement->get();
    sqlite3_bind_blob(s, 1, room->data(), static_cast<int>(room->size()), SQLITE_STATIC);
    const int code = sqlite3_step(s);
    // Both codes are good answers, a row for yes and none for no, so they must be told from a
    // failure before the comparison below.
    if (code != SQLITE_ROW && code != SQLITE_DONE)
        return std::unexpected(db_.failure(code, "read index state"));
    return code == SQLITE_ROW;
}

// Call it once index_events has taken all the room's stored events: afterwards an event missing
// from the index counts as not stored. Doing both in one transaction keeps the mark and the index
// in step. A room that was not waiting is no failure.
std::expected<void, Error> EventCacheStore::mark_indexed(std::string_view room_id) {
    const auto room = db_.key_hash(room_id);
    if (!room)
        return std::unexpected(room.error());
    auto statement = db_.prepare("DELETE FROM unindexed WHERE room = ?1");
    if (!statement)
        return std::unexpected(statement.error());
    auto* s = statement->get();
    sqlite3_bind_blob(s, 1, room->data(), static_cast<int>(room->size()), SQLITE_STATIC);
    if (const int code = sqlite3_step(s); code != SQLITE_DONE)
        return std::unexpected(db_.failure(code, "mark room indexed"));
    return {};
}

// Loads all of a room's chunks with their runs. The rows come in no promised order, so the room's
// sequence has to be taken from `prev` and `next`.
std::expected<std::vector<StoredChunk>, Error>
EventCacheStore::load_chunks(std::string_view room_id) const {
    const auto room = db_.key_hash(room_id);
    if (!room)
        return std::unexpected(room.error());
    auto statement = db_.prepare("SELECT id, prev, next, " + std::string(held_events) +
                                 ", value FROM chunk WHERE room = ?1");
    if (!statement)
        return std::unexpected(statement.error());
    auto* s = statement->get();
    sqlite3_bind_blob(s, 1, room->data(), static_cast<int>(room->size()), SQLITE_STATIC);
    std::vector<StoredChunk> chunks;
    int code = SQLITE_OK;
    while ((code = sqlite3_step(s)) == SQLITE_ROW) {
        // The ID is selected first here, so each column sits one place further on than in
        // load_chunk.
        ChunkLinks links{sqlite3_column_int64(s, 0), column_optional(s, 1), column_optional(s, 2),
                         static_cast<std::uint64_t>(sqlite3_column_int64(s, 3))};
        const auto bytes = column_blob(s, 4);
        auto value = db_.open_sealed("chunk", chunk_row(*room, links.id), bytes);
        if (!value)
            return std::unexpected(value.error());
        // The runs are left empty for now and filled in below, once the scan of the chunks has
        // ended.
        chunks.push_back({links, std::move(*value), {}});
    }
    if (code != SQLITE_DONE)
        return std::unexpected(db_.failure(code, "read chunks"));
    // One query for each chunk, matched by its own ID. A single run that does not open fails the
    // whole load, so no chunk is returned with events missing from its end.
    for (auto& chunk : chunks) {
        auto tails = read_tails(db_, *room, chunk.links.id);
        if (!tails)
            return std::unexpected(tails.error());
        chunk.tails = std::move(*tails);
    }
    // A room without chunks gives an empty list, not an error.
    return chunks;
}

// Reads the links and counts without fetching or opening a value, so a room's layout can be
// learned without decrypting its events. The counts include the runs, and again the order of the
// rows means nothing.
std::expected<std::vector<ChunkLinks>, Error>
EventCacheStore::chunk_links(std::string_view room_id) const {
    const auto room = db_.key_hash(room_id);
    if (!room)
        return std::unexpected(room.error());
    auto statement = db_.prepare("SELECT id, prev, next, " + std::string(held_events) +
                                 " FROM chunk WHERE room = ?1");
    if (!statement)
        return std::unexpected(statement.error());
    auto* s = statement->get();
    sqlite3_bind_blob(s, 1, room->data(), static_cast<int>(room->size()), SQLITE_STATIC);
    std::vector<ChunkLinks> links;
    int code = SQLITE_OK;
    while ((code = sqlite3_step(s)) == SQLITE_ROW)
        links.push_back({sqlite3_column_int64(s, 0), column_optional(s, 1), column_optional(s, 2),
                         static_cast<std::uint64_t>(sqlite3_column_int64(s, 3))});
    if (code != SQLITE_DONE)
        return std::unexpected(db_.failure(code, "read chunk links"));
    return links;
}

// Empties the chunks of all rooms along with what depends on them. `unindexed` goes too: with no
// chunks left, there is nothing still to index. The kv table is not touched. As four separate
// statements, they need the caller's transaction to take effect together.
std::expected<void, Error> EventCacheStore::clear_chunks() {
    for (const std::string_view sql : {"DELETE FROM chunk", "DELETE FROM chunk_tail",
                                       "DELETE FROM event", "DELETE FROM unindexed"}) {
        auto statement = db_.prepare(sql);
        if (!statement)
            return std::unexpected(statement.error());
        if (const int code = sqlite3_step(statement->get()); code != SQLITE_DONE)
            return std::unexpected(db_.failure(code, "clear chunks"));
    }
    return {};
}

// Pages times page size, so 1000 pages of 4096 bytes give 4096000. Free pages inside the file
// count as well, so the figure need not fall when rows are deleted.
std::expected<std::uint64_t, Error> EventCacheStore::size_bytes() const {
    auto statement = db_.prepare("SELECT page_count * page_size FROM pragma_page_count(),"
                                 " pragma_page_size()");
    if (!statement)
        return std::unexpected(statement.error());
    const int code = sqlite3_step(statement->get());
    if (code != SQLITE_ROW)
        return std::unexpected(db_.failure(code, "read store size"));
    return static_cast<std::uint64_t>(sqlite3_column_int64(statement->get(), 0));
}

} // namespace pomeli::mx
