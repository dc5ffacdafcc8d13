// The crypto store's schema and its list of inbound sessions for the key backup.
#include "matrix-client/src/store/crypto_store.hpp"

#include "matrix-client/src/store/store_set.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <functional>

namespace pomeli::mx {

namespace {

// Keys are keyed hashes and values sealed, so the tables say nothing of what they hold.
constexpr std::array<std::string_view, 2> migrations = {
    "CREATE TABLE kv(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
    // The kv table's keys are hashes and cannot be listed, so the sessions a new backup must
    // receive are listed here; `pending` marks those the backup does not hold yet.
    "CREATE TABLE inbound_session(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL,"
    " pending INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX inbound_session_pending ON inbound_session(pending) WHERE pending = 1",
};

// Each part with its length in front, so no room ID can make two pairs read the same.
std::string session_record(std::string_view room_id, std::string_view session_id) {
    // For room "!r:x" and session "s1" the text is "4:!r:x2:s1". It serves twice: its keyed hash
    // is the row's key, and the sealed text is the row's value. mark_backed_up builds it again to
    // find the row, so a change to this format would lose touch with the rows already stored.
    std::string text;
    // The 24 covers two colons and up to 22 digits of length; longer numbers would merely cost a
    // reallocation.
    text.reserve(room_id.size() + session_id.size() + 24);
    text += std::to_string(room_id.size());
    text += ':';
    text += room_id;
    text += std::to_string(session_id.size());
    text += ':';
    text += session_id;
    return text;
}

// Undoes session_record and accepts nothing looser. Each part is read by its length, so a colon
// inside a room ID does no harm, and the parts come out in the order they were written.
std::optional<RoomSessionRef> read_session_record(std::string_view text) {
    RoomSessionRef out;
    for (auto* part : {&out.room_id, &out.session_id}) {
        const auto colon = text.find(':');
        // A length needs at least one digit and may have nine at most. The largest, 999999999,
        // fits a 32-bit size, so the sum below cannot overflow.
        if (colon == std::string_view::npos || colon == 0 || colon > 9)
            return std::nullopt;
        std::size_t size = 0;
        for (const char c : text.substr(0, colon)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            size = size * 10 + static_cast<std::size_t>(c - '0');
        }
        text.remove_prefix(colon + 1);
        // Checked first because substr would quietly cut the part short instead of failing.
        if (text.size() < size)
            return std::nullopt;
        *part = std::string(text.substr(0, size));
        text.remove_prefix(size);
    }
    // Bytes left after the session ID mean the text is not a record that session_record wrote.
    if (!text.empty())
        return std::nullopt;
    return out;
}

// Borrows the text without copying it, so the string must outlive the span; callers keep the
// record in a local until it is sealed.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

const StoreSchema& crypto_store_schema() {
    static const StoreSchema schema{"crypto", crypto_store_file, migrations, true};
    return schema;
}

std::expected<void, Error> CryptoStore::note_inbound_session(std::string_view room_id,
                                                             std::string_view session_id,
                                                             bool backed_up) {
    // The span below points at this local, which lives until the batch call has returned.
    const RoomSessionRef session{std::string(room_id), std::string(session_id)};
    return note_inbound_sessions(std::span(&session, 1), backed_up);
}

std::expected<void, Error>
CryptoStore::note_inbound_sessions(std::span<const RoomSessionRef> sessions, bool backed_up) {
    struct Row {
        KeyHash key;
        std::vector<std::uint8_t> sealed;
    };
    // Asks for as many nonces as there are sessions, in one draw for the whole batch, before the
    // table is touched.
    auto nonces = db_.nonce_draw(sessions.size());
    if (!nonces)
        return std::unexpected(nonces.error());
    std::vector<Row> rows;
    rows.reserve(sessions.size());
    // Every key is hashed and every record sealed before the first write, so a failure in this
    // loop leaves the table as it was.
    for (const auto& session : sessions) {
        const auto record = session_record(session.room_id, session.session_id);
        const auto key = db_.key_hash(record);
        if (!key)
            return std::unexpected(key.error());
        auto sealed = db_.seal("inbound_session", *key, bytes_of(record), *nonces);
        if (!sealed)
            return std::unexpected(sealed.error());
        rows.push_back({*key, std::move(*sealed)});
    }
    // In key order, as the key/value table's batches are: a restore notes thousands at once.
    std::ranges::stable_sort(rows, std::ranges::less{}, &Row::key);
    // The statement is kept in a member between calls. On a conflict just the mark changes, since
    // the row already holds the same record: a session backed up earlier waits again if noted with
    // `backed_up` false, and stops waiting if noted with true.
    const auto kept_note = db_.kept(
        note_statement_, "INSERT INTO inbound_session(key, value, pending) VALUES (?1, ?2, ?3)"
                         " ON CONFLICT(key) DO UPDATE SET pending = excluded.pending");
    if (!kept_note)
        return std::unexpected(kept_note.error());
    sqlite3_stmt* statement = *kept_note;
    // A session given twice in one batch is no failure: its second row meets the conflict clause
    // and sets the same mark again.
    for (const auto& row : rows) {
        // SQLITE_STATIC makes SQLite read the bytes in place, so `rows` must stay unchanged until
        // the bindings are cleared.
        sqlite3_bind_blob(statement, 1, row.key.data(), static_cast<int>(row.key.size()),
                          SQLITE_STATIC);
        sqlite3_bind_blob(statement, 2, row.sealed.data(), static_cast<int>(row.sealed.size()),
                          SQLITE_STATIC);
        sqlite3_bind_int(statement, 3, backed_up ? 0 : 1);
        const int code = sqlite3_step(statement);
        // Reset and cleared before the code is looked at, so a failure too leaves the kept
        // statement ready for its next use and without pointers into `rows`.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (code != SQLITE_DONE)
            return std::unexpected(db_.failure(code, "note inbound session"));
    }
    return {};
}

std::expected<std::vector<RoomSessionRef>, Error>
CryptoStore::sessions_waiting_for_backup(std::size_t limit) const {
    // Reading does not clear the mark: the same sessions may come back until mark_backed_up is
    // called for them. No order is promised, as the query asks for none.
    auto statement =
        db_.prepare("SELECT key, value FROM inbound_session WHERE pending = 1 LIMIT ?1");
    if (!statement)
        return std::unexpected(statement.error());
    // A limit too large for a signed 64-bit number turns negative here, which SQLite takes as no
    // limit.
    sqlite3_bind_int64(statement->get(), 1, static_cast<sqlite3_int64>(limit));
    std::vector<RoomSessionRef> out;
    int code = SQLITE_OK;
    while ((code = sqlite3_step(statement->get())) == SQLITE_ROW) {
        const auto key = column_blob(statement->get(), 0);
        const auto value = column_blob(statement->get(), 1);
        auto record = db_.open_sealed("inbound_session", key, value);
        if (!record)
            return std::unexpected(record.error());
        // One unreadable record fails the whole call; skipping it would leave a session waiting
        // with nobody told.
        auto ref = read_session_record(record->view());
        if (!ref)
            return std::unexpected(
                Error::make(ErrorKind::store_damaged, "inbound session listing damaged"));
        out.push_back(std::move(*ref));
    }
    if (code != SQLITE_DONE)
        return std::unexpected(db_.failure(code, "read inbound sessions"));
    return out;
}

// Finds each row by hashing the session's record afresh, so nothing has to be opened. A session
// that is not listed changes no row and still counts as success. Sessions before a failing one
// keep their new mark unless the caller's transaction is rolled back.
std::expected<void, Error> CryptoStore::mark_backed_up(std::span<const RoomSessionRef> sessions) {
    auto statement = db_.prepare("UPDATE inbound_session SET pending = 0 WHERE key = ?1");
    if (!statement)
        return std::unexpected(statement.error());
    for (const auto& session : sessions) {
        const auto key = db_.key_hash(session_record(session.room_id, session.session_id));
        if (!key)
            return std::unexpected(key.error());
        sqlite3_bind_blob(statement->get(), 1, key->data(), static_cast<int>(key->size()),
                          SQLITE_STATIC);
        const int code = sqlite3_step(statement->get());
        sqlite3_reset(statement->get());
        if (code != SQLITE_DONE)
            return std::unexpected(db_.failure(code, "mark backed up"));
    }
    return {};
}

std::expected<void, Error> CryptoStore::mark_all_for_backup() {
    auto statement = db_.prepare("UPDATE inbound_session SET pending = 1");
    if (!statement)
        return std::unexpected(statement.error());
    if (const int code = sqlite3_step(statement->get()); code != SQLITE_DONE)
        return std::unexpected(db_.failure(code, "mark all for backup"));
    return {};
}

// Works in two passes: the first opens every kv value and collects the sessions, the second lists
// them. The inner block ends the read before the first insert.
std::expected<std::size_t, Error> CryptoStore::list_unlisted_sessions(
    const std::function<std::optional<ClaimedSession>(std::string_view value)>& read) {
    std::vector<RoomSessionRef> found;
    {
        auto statement = db_.prepare("SELECT key, value FROM kv");
        if (!statement)
            return std::unexpected(statement.error());
        int code = SQLITE_OK;
        while ((code = sqlite3_step(statement->get())) == SQLITE_ROW) {
            const auto key = column_blob(statement->get(), 0);
            const auto value = column_blob(statement->get(), 1);
            auto opened = db_.open_sealed("kv", key, value);
            if (!opened)
                return std::unexpected(opened.error());
            auto claim = read(opened->view());
            if (!claim)
                continue;
            // A value that merely looks like a session (a copy inside another record) is not one.
            const auto hash = db_.key_hash(claim->record_key);
            if (!hash)
                return std::unexpected(hash.error());
            // The row's own key decides. A value stored under "b" that claims "a" hashes to
            // another key and is passed over.
            if (!std::ranges::equal(*hash, key))
                continue;
            found.push_back(std::move(claim->session));
        }
        if (code != SQLITE_DONE)
            return std::unexpected(db_.failure(code, "read stored values"));
    }
    // Unlike noting a session, a conflict changes nothing here, so one already in the backup is
    // not sent again.
    auto statement = db_.prepare("INSERT INTO inbound_session(key, value, pending)"
                                 " VALUES (?1, ?2, 1) ON CONFLICT(key) DO NOTHING");
    if (!statement)
        return std::unexpected(statement.error());
    std::size_t listed = 0;
    for (const auto& session : found) {
        const auto record = session_record(session.room_id, session.session_id);
        const auto key = db_.key_hash(record);
        if (!key)
            return std::unexpected(key.error());
        auto sealed = db_.seal("inbound_session", *key, bytes_of(record));
        if (!sealed)
            return std::unexpected(sealed.error());
        sqlite3_bind_blob(statement->get(), 1, key->data(), static_cast<int>(key->size()),
                          SQLITE_STATIC);
        sqlite3_bind_blob(statement->get(), 2, sealed->data(), static_cast<int>(sealed->size()),
                          SQLITE_STATIC);
        const int code = sqlite3_step(statement->get());
        sqlite3_reset(statement->get());
        sqlite3_clear_bindings(statement->get());
        if (code != SQLITE_DONE)
            return std::unexpected(db_.failure(code, "list inbound session"));
        // The insert changed one row, or none if the session was listed already. With three found
        // and one of them listed, the sum is 2. It must be read before another write on this
        // connection replaces the count.
        listed += static_cast<std::size_t>(sqlite3_changes(sqlite3_db_handle(statement->get())));
    }
    return listed;
}

} // namespace pomeli::mx
