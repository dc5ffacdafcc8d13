// The state store: its schema and the sealed session record.
#include "matrix-client/src/store/state_store.hpp"

#include "matrix-client/src/store/store_set.hpp"

#include <sqlite3.h>

#include <array>
#include <string>

namespace pomeli::mx {

namespace {

// The session is one row of its own table, not a key/value entry: no key a later feature picks
// can ever collide with it.
constexpr std::array<std::string_view, 3> migrations = {
    "CREATE TABLE kv(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE session(id INTEGER PRIMARY KEY CHECK (id = 1), value BLOB NOT NULL)",
    // Rooms get a table of their own, so loading them all is one scan and not a key per room.
    "CREATE TABLE room(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID",
    // The send queue's order is the order of first writing; AUTOINCREMENT keeps a removed
    // entry's number from coming back for a later one.
    "CREATE TABLE send_queue(seq INTEGER PRIMARY KEY AUTOINCREMENT, key BLOB UNIQUE NOT NULL, "
    "value BLOB NOT NULL)",
};

// Deletes the row of a key/value table whose key is `key`.
std::expected<void, Error> delete_keyed(const StoreDatabase& db, std::string_view sql,
                                        std::span<const std::uint8_t> key, std::string_view what) {
    // A key that matches no row still ends in SQLITE_DONE, so deleting something that is not there
    // counts as success.
    auto statement = db.prepare(sql);
    if (!statement)
        return std::unexpected(statement.error());
    // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the key's bytes must stay
    // alive and unchanged until the step is done.
    sqlite3_bind_blob(statement->get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    if (const int code = sqlite3_step(statement->get()); code != SQLITE_DONE)
        return std::unexpected(db.failure(code, what));
    return {};
}

// Every sealed value a (key, value) query gives, opened, in the query's order.
std::expected<std::vector<SecretBuffer>, Error> read_sealed(const StoreDatabase& db,
                                                            std::string_view sql,
                                                            std::string_view table,
                                                            std::string_view what) {
    // The query must give the key as column 0 and the value as column 1, and `table` must be the
    // name the values were sealed under. One value that does not open fails the whole load, and
    // the records opened before it are dropped.
    auto statement = db.prepare(sql);
    if (!statement)
        return std::unexpected(statement.error());
    std::vector<SecretBuffer> records;
    int code = SQLITE_OK;
    while ((code = sqlite3_step(statement->get())) == SQLITE_ROW) {
        // Both spans point into the current row and die at the next step, so the value is opened
        // into a buffer of its own within the same turn of the loop.
        const auto key = column_blob(statement->get(), 0);
        const auto value = column_blob(statement->get(), 1);
        auto record = db.open_sealed(table, key, value);
        if (!record)
            return std::unexpected(record.error());
        records.push_back(std::move(*record));
    }
    // The loop ends on any code but SQLITE_ROW. Only SQLITE_DONE means the rows ran out; after any
    // other code the list may be short, so it is not returned.
    if (code != SQLITE_DONE)
        return std::unexpected(db.failure(code, what));
    return records;
}

// The first byte of every session record. load_session refuses any other number, so a change to
// the field layout needs a new one and a reader for both.
constexpr std::uint8_t session_record_format = 1;
// Takes the place that a key hash has for the other tables when a value is sealed and opened.
// Saving and loading must pass the same byte, or the record no longer opens.
constexpr std::array<std::uint8_t, 1> session_row = {1};

// The record is built and read in wiping buffers only: it holds the access token. Each field is
// its length (four bytes, big-endian) and its bytes.
bool append_field(SecretBuffer& out, std::span<const std::uint8_t> field) {
    // A field of 300 bytes starts with 0, 0, 1, 44. False means the record is incomplete and must
    // not be stored.
    const auto size = static_cast<std::uint32_t>(field.size());
    const std::array<std::uint8_t, 4> length = {
        static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
        static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    return out.append(length) && out.append(field);
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads a record front to back, the counterpart of append_field. The fields it gives are views
// into the record, so they are valid only while the record's buffer lives.
class FieldReader {
  public:
    explicit FieldReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
    std::optional<std::uint8_t> byte() {
        if (rest_.empty())
            return std::nullopt;
        const auto value = rest_.front();
        rest_ = rest_.subspan(1);
        return value;
    }
    std::optional<std::span<const std::uint8_t>> field() {
        if (rest_.size() < 4)
            return std::nullopt;
        // Each byte is widened before its shift: a plain uint8_t would be promoted to int, and 200
        // << 24 does not fit a 32-bit int.
        const std::size_t size = (std::size_t{rest_[0]} << 24) | (std::size_t{rest_[1]} << 16) |
                                 (std::size_t{rest_[2]} << 8) | std::size_t{rest_[3]};
        rest_ = rest_.subspan(4);
        // The length comes from the record itself, so it is held against the bytes left before a
        // view is taken; first() with a larger count is undefined behaviour.
        if (rest_.size() < size)
            return std::nullopt;
        const auto value = rest_.first(size);
        rest_ = rest_.subspan(size);
        return value;
    }
    bool at_end() const { return rest_.empty(); }

  private:
    std::span<const std::uint8_t> rest_;
};

// The room ID's length first, so no room and transaction pair reads as another.
std::string send_entry_name(std::string_view room_id, std::string_view txn_id) {
    // Room "!a:b" with transaction "c1" gives "4:!a:bc1", while room "!a:bc" with transaction "1"
    // gives "5:!a:bc1". Without the length both would be "!a:bc1" and share one row.
    return std::to_string(room_id.size()) + ":" + std::string(room_id) + std::string(txn_id);
}

} // namespace

const StoreSchema& state_store_schema() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const StoreSchema schema{"state", state_store_file, migrations, false};
    return schema;
}

std::expected<void, Error> StateStore::save_session(const MatrixSession& session) {
    const std::size_t refresh_size = session.refresh_token ? session.refresh_token->size() : 0;
    // One format byte, four field lengths, one flag byte and the fields' own bytes. With a user ID
    // of 12 bytes, a device ID of 10, an access token of 40 and no refresh token that is 80, of
    // which 76 are used, since the fourth length is then not written.
    SecretBuffer record(1 + 4 * 4 + 1 + session.user_id.str().size() + session.device_id.size() +
                        session.access_token.size() + refresh_size);
    // The order here is the order load_session reads in. The chain stops at the first append that
    // fails, so no later field can land in the wrong place.
    bool built = record.append(std::array<std::uint8_t, 1>{session_record_format}) &&
                 append_field(record, bytes_of(session.user_id.str())) &&
                 append_field(record, bytes_of(session.device_id)) &&
                 append_field(record, session.access_token.bytes()) &&
                 record.append(std::array<std::uint8_t, 1>{
                     session.refresh_token ? std::uint8_t{1} : std::uint8_t{0}});
    // Written only after a flag of 1; after a flag of 0 the record ends.
    if (built && session.refresh_token)
        built = append_field(record, session.refresh_token->bytes());
    if (!built)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "session record too large"));

    auto sealed = db_.seal("session", session_row, record.bytes());
    if (!sealed)
        return std::unexpected(sealed.error());
    // The id is fixed at 1, so a second save replaces the first and the table never holds more
    // than one session.
    auto statement = db_.prepare("INSERT OR REPLACE INTO session(id, value) VALUES (1, ?1)");
    if (!statement)
        return std::unexpected(statement.error());
    sqlite3_bind_blob(statement->get(), 1, sealed->data(), static_cast<int>(sealed->size()),
                      SQLITE_STATIC);
    if (const int code = sqlite3_step(statement->get()); code != SQLITE_DONE)
        return std::unexpected(db_.failure(code, "store session"));
    return {};
}

std::expected<std::optional<MatrixSession>, Error> StateStore::load_session() const {
    auto statement = db_.prepare("SELECT value FROM session WHERE id = 1");
    if (!statement)
        return std::unexpected(statement.error());
    const int code = sqlite3_step(statement->get());
    // No row is the normal state when nobody is signed in, so it is an empty result and not an
    // error.
    if (code == SQLITE_DONE)
        return std::nullopt;
    if (code != SQLITE_ROW)
        return std::unexpected(db_.failure(code, "read session"));
    const auto bytes = column_blob(statement->get(), 0);
    auto record = db_.open_sealed("session", session_row, bytes);
    if (!record)
        return std::unexpected(record.error());

    const auto unreadable = std::unexpected(
        Error::make(ErrorKind::store_damaged, "stored session record is malformed"));
    FieldReader reader(record->bytes());
    // An empty record gives nullopt here, which compares unequal to the format number, so it is
    // refused as well.
    if (reader.byte() != session_record_format)
        return unreadable;
    // The reads run on without a check between them. If one fails, those after it may start at the
    // wrong byte, but the test below refuses the record before any of them is used.
    const auto user = reader.field();
    const auto device = reader.field();
    const auto token = reader.field();
    const auto has_refresh = reader.byte();
    if (!user || !device || !token || !has_refresh || *has_refresh > 1)
        return unreadable;
    std::optional<std::span<const std::uint8_t>> refresh;
    // The assignment is tested for presence, not length: a refresh token stored with no bytes
    // comes back as an empty token, not as none.
    if (*has_refresh == 1 && !(refresh = reader.field()))
        return unreadable;
    // Bytes left over mean the record was not written in this layout.
    if (!reader.at_end())
        return unreadable;
    auto user_id =
        UserId::parse(std::string_view(reinterpret_cast<const char*>(user->data()), user->size()));
    if (!user_id)
        return unreadable;

    // The fields are still views into `record`, which goes when this method returns, so each is
    // copied, the tokens into buffers that wipe themselves.
    MatrixSession session{
        std::move(*user_id),
        std::string(reinterpret_cast<const char*>(device->data()), device->size()),
        SecretBuffer::copy_of(*token), std::nullopt};
    if (refresh)
        session.refresh_token = SecretBuffer::copy_of(*refresh);
    return session;
}

std::expected<void, Error> StateStore::clear_session() {
    auto statement = db_.prepare("DELETE FROM session");
    if (!statement)
        return std::unexpected(statement.error());
    if (const int code = sqlite3_step(statement->get()); code != SQLITE_DONE)
        return std::unexpected(db_.failure(code, "clear session"));
    return {};
}

std::expected<void, Error> StateStore::put_room_record(std::string_view room_id,
                                                       std::span<const std::uint8_t> record) {
    // The hash is both the row's key and an input to the sealing. load_room_records takes it back
    // from the key column to open the value.
    const auto key = db_.key_hash(room_id);
    if (!key)
        return std::unexpected(key.error());
    auto sealed = db_.seal("room", *key, record);
    if (!sealed)
        return std::unexpected(sealed.error());
    // The lambda captures `key` and `sealed` by reference; run_kept binds, steps and clears before
    // it returns, so both outlive their use.
    return run_kept(room_insert_, "INSERT OR REPLACE INTO room(key, value) VALUES (?1, ?2)",
                    "store room", [&](sqlite3_stmt* statement) {
                        sqlite3_bind_blob(statement, 1, key->data(), static_cast<int>(key->size()),
                                          SQLITE_STATIC);
                        sqlite3_bind_blob(statement, 2, sealed->data(),
                                          static_cast<int>(sealed->size()), SQLITE_STATIC);
                    });
}

std::expected<void, Error> StateStore::run_kept(SqliteStatement& slot, std::string_view sql,
                                                std::string_view what,
                                                const std::function<void(sqlite3_stmt*)>& bind) {
    const auto kept = db_.kept(slot, sql);
    if (!kept)
        return std::unexpected(kept.error());
    // Borrowed from the slot, which keeps ownership, so it must not be finalised here.
    sqlite3_stmt* statement = *kept;
    bind(statement);
    const int code = sqlite3_step(statement);
    std::expected<void, Error> result;
    // The error is made before the reset, since further calls on the connection can change the
    // last error it reports. It is kept rather than returned at once, so that a failed run is
    // reset and cleared too.
    if (code != SQLITE_DONE)
        result = std::unexpected(db_.failure(code, what));
    // Kept for the next run: it must hold on to neither this one's buffers nor its lock.
    sqlite3_reset(statement);
    // A reset alone leaves the parameters bound, and they point at buffers the caller is about to
    // free.
    sqlite3_clear_bindings(statement);
    return result;
}

std::expected<void, Error> StateStore::remove_room_record(std::string_view room_id) {
    const auto key = db_.key_hash(room_id);
    if (!key)
        return std::unexpected(key.error());
    return delete_keyed(db_, "DELETE FROM room WHERE key = ?1", *key, "remove room");
}

std::expected<std::vector<SecretBuffer>, Error> StateStore::load_room_records() const {
    return read_sealed(db_, "SELECT key, value FROM room", "room", "read rooms");
}

std::expected<void, Error> StateStore::put_send_entry(std::string_view room_id,
                                                      std::string_view txn_id,
                                                      std::span<const std::uint8_t> record) {
    // remove_send_entry must build the same name, or it would hash to another key and delete
    // nothing.
    const auto key = db_.key_hash(send_entry_name(room_id, txn_id));
    if (!key)
        return std::unexpected(key.error());
    auto sealed = db_.seal("send_queue", *key, record);
    if (!sealed)
        return std::unexpected(sealed.error());
    // An upsert, not a replace: a replaced row would get a new number and lose its place.
    return run_kept(send_upsert_,
                    "INSERT INTO send_queue(key, value) VALUES (?1, ?2) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                    "store send queue entry", [&](sqlite3_stmt* statement) {
                        sqlite3_bind_blob(statement, 1, key->data(), static_cast<int>(key->size()),
                                          SQLITE_STATIC);
                        sqlite3_bind_blob(statement, 2, sealed->data(),
                                          static_cast<int>(sealed->size()), SQLITE_STATIC);
                    });
}

std::expected<void, Error> StateStore::remove_send_entry(std::string_view room_id,
                                                         std::string_view txn_id) {
    const auto key = db_.key_hash(send_entry_name(room_id, txn_id));
    if (!key)
        return std::unexpected(key.error());
    return run_kept(send_delete_, "DELETE FROM send_queue WHERE key = ?1",
                    "remove send queue entry", [&](sqlite3_stmt* statement) {
                        sqlite3_bind_blob(statement, 1, key->data(), static_cast<int>(key->size()),
                                          SQLITE_STATIC);
                    });
}

std::expected<std::vector<SecretBuffer>, Error> StateStore::load_send_entries() const {
    // If A, B and C were written as 1, 2 and 3, writing A again leaves it first. With C removed, a
    // later D gets a number above 3 and so still comes after B.
    return read_sealed(db_, "SELECT key, value FROM send_queue ORDER BY seq", "send_queue",
                       "read send queue");
}

} // namespace pomeli::mx
