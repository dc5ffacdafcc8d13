// What the four stores share: opening one store file (read-only inspection first, creation under
// a temporary name, migration), its connection, and sealed values under keyed-hash keys. The
// store area's own header; outside it, use the stores themselves.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/store/sqlite_handles.hpp"
#include "matrix-client/src/store/store_cipher.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pomeli::mx {

// Written into every store file's header, so a SQLite file of another program is told apart
// before any of its tables is read.
inline constexpr std::uint32_t store_application_id = 0x504f4d4c;

// One kind of store. migrations[i] takes the schema from version i to i + 1; a new file is made
// by running them all, so creating and migrating are the same path.
struct StoreSchema {
    std::string_view name; // bound into the associated data of every sealed value
    std::string_view file_name;
    std::span<const std::string_view> migrations;
    bool full_sync; // every commit synced to disk, not only checkpoints

    std::int64_t latest_version() const { return static_cast<std::int64_t>(migrations.size()); }
};

// Each defined beside its store.
const StoreSchema& state_store_schema();
const StoreSchema& crypto_store_schema();
const StoreSchema& event_cache_store_schema();
const StoreSchema& media_store_schema();

// What an existing store file holds, read without writing anything (no lock, no -wal or -shm
// file made).
struct StoreFileCheck {
    std::vector<std::uint8_t> cipher_export;
    std::int64_t schema_version = 0;
};

// Nothing when the file does not exist. Failures: store_damaged (not a SQLite file, truncated,
// unreadable meta), store_foreign (another application's file, or no meta table),
// store_newer_schema, store_io.
std::expected<std::optional<StoreFileCheck>, Error>
inspect_store_file(const std::filesystem::path& dir, const StoreSchema& schema);

// Makes the store file under a temporary name (0600, created exclusively, schema complete, its
// WAL checkpointed away) and moves it into place only if no file of that name appeared
// meanwhile, so a crash never leaves a half-made store. Leftovers of an earlier attempt, and any
// -wal or -shm file without its database, are removed first. Failure: store_io.
std::expected<void, Error> create_store_file(const std::filesystem::path& dir,
                                             const StoreSchema& schema,
                                             std::span<const std::uint8_t> cipher_export);

class StoreDatabase;

// A value of a store's key/value table sealed for its row, ready to be written.
struct SealedRow {
    KeyHash key;
    std::vector<std::uint8_t> sealed;
};

// Hashes keys and seals values for one store's key/value table as the store itself does, with
// its cipher alone and never its connection: safe on any thread, for as long as it lives, so
// that work can leave the thread the store is used on.
class KvSealer {
  public:
    // invalid_input for a cipher that cannot hash.
    std::expected<KeyHash, Error> key_hash(std::string_view key) const;
    // Failures: invalid_input, store_io (no randomness for the nonce).
    std::expected<SealedRow, Error> seal(std::string_view key,
                                         std::span<const std::uint8_t> value) const;

  private:
    friend class StoreDatabase;
    KvSealer(std::shared_ptr<const StoreCipher> cipher, std::string_view store)
        : cipher_(std::move(cipher)), store_(store) {}
    std::shared_ptr<const StoreCipher> cipher_;
    std::string_view store_; // a schema's name, which lives as long as the program
};

// One value of a batch written to a store's key/value table.
struct KeyedValue {
    std::string_view key;
    std::span<const std::uint8_t> value;
};

// One write transaction on a store, begun IMMEDIATE so it holds the write lock from its start and
// never fails half-way for another writer. Destroyed uncommitted, it rolls back: every early exit
// of a caller leaves the store as it was. Whoever writes through it may ask to hear how it ended,
// so what they keep in memory follows what the file holds and never runs ahead of a commit that
// failed.
class StoreTransaction {
  public:
    StoreTransaction(StoreTransaction&& other) noexcept;
    StoreTransaction& operator=(StoreTransaction&&) = delete;
    ~StoreTransaction();

    // Failure: store_io (and then the transaction is rolled back, as when it is dropped).
    std::expected<void, Error> commit();
    // Whether it writes to `db`, and is still open.
    bool is_on(const StoreDatabase& db) const;
    // Called once, after the commit (true) or the rollback (false), in the order added.
    void on_end(std::function<void(bool committed)> done);

  private:
    friend class StoreDatabase;
    StoreTransaction(sqlite3* db, std::weak_ptr<const bool> open, sqlite3_stmt* commit)
        : db_(db), open_(std::move(open)), commit_(commit) {}
    // The connection, while it is still open: a store closed first has rolled the transaction
    // back itself, and its handle is gone.
    sqlite3* connection() const { return open_.expired() ? nullptr : db_; }
    void finish(bool committed);

    sqlite3* db_;
    std::weak_ptr<const bool> open_;
    // The store's own prepared COMMIT, valid while the connection is open.
    sqlite3_stmt* commit_;
    std::vector<std::function<void(bool)>> on_end_;
};

// One open store: its connection, its cipher and its schema's name.
class StoreDatabase {
  public:
    // Opens an existing store file for reading and writing and migrates it to the latest schema.
    // Failures: store_foreign (its export is not `cipher_export`), store_newer_schema,
    // store_damaged, store_io.
    static std::expected<StoreDatabase, Error> open(const std::filesystem::path& dir,
                                                    const StoreSchema& schema,
                                                    std::span<const std::uint8_t> cipher_export,
                                                    std::shared_ptr<const StoreCipher> cipher);

    // Values of the store's `kv` table. The key is stored only as its keyed hash, the value only
    // sealed and bound to that key.
    std::expected<void, Error> put(std::string_view key, std::span<const std::uint8_t> value);
    // As `put` for each, in the order of their stored keys rather than as given: thousands of
    // values written in one transaction cost a fraction of what they cost one by one. Of two
    // values for one key, the later is kept. Meant inside a transaction: a failure may leave
    // some values written.
    std::expected<void, Error> put_many(std::span<const KeyedValue> values);
    std::expected<std::optional<SecretBuffer>, Error> get(std::string_view key) const;
    // The values under keys already hashed (`KvSealer::key_hash`), in one read transaction unless
    // one is open already: every read alone would take and drop the store's locks. Failures as
    // `get`'s.
    std::expected<std::vector<std::optional<SecretBuffer>>, Error>
    get_many(std::span<const KeyHash> keys) const;
    // Rows sealed by a `KvSealer` of this store, written as `put_many` writes its values.
    std::expected<void, Error> put_sealed(std::span<const SealedRow> rows);
    KvSealer kv_sealer() const;
    std::expected<void, Error> remove(std::string_view key);

    // Sealing bound to a row: the store, the table and the row's stored key. The nonce comes
    // from `random`.
    std::expected<std::vector<std::uint8_t>, Error>
    seal(std::string_view table, std::span<const std::uint8_t> row,
         std::span<const std::uint8_t> plain, const RandomFill& random = system_random) const;
    // The nonces of `count` values drawn from the system in one go and handed out as `seal`
    // asks for them: a batch of thousands makes one request for randomness, not one per value.
    // store_io when the system has none.
    std::expected<RandomFill, Error> nonce_draw(std::size_t count) const;
    // store_damaged when the value was not sealed for this row.
    std::expected<SecretBuffer, Error> open_sealed(std::string_view table,
                                                   std::span<const std::uint8_t> row,
                                                   std::span<const std::uint8_t> sealed) const;

    // Failure: store_io, also when a transaction is already open on this connection.
    std::expected<StoreTransaction, Error> begin_transaction();
    // The keyed hash a key column holds for `text`; invalid_input for a cipher that cannot hash.
    std::expected<KeyHash, Error> key_hash(std::string_view text) const;
    // The cipher's key for `purpose`; invalid_input for a cipher that cannot derive.
    std::expected<SecretBuffer, Error> derived_key(std::string_view purpose) const;

    // A statement of the store's own fixed SQL text; never text from outside.
    std::expected<SqliteStatement, Error> prepare(std::string_view sql) const;
    // The statement kept in `slot`, prepared from `sql` on its first use: one that runs for
    // every row of a large write or read is not prepared again each time.
    std::expected<sqlite3_stmt*, Error> kept(SqliteStatement& slot, std::string_view sql) const;
    // The failure for the connection's last error.
    Error failure(int code, std::string_view what) const;

    std::string_view name() const { return schema_->name; }

  private:
    friend class StoreTransaction;
    StoreDatabase(SqliteDb db, const StoreSchema& schema, std::shared_ptr<const StoreCipher> cipher)
        : db_(std::move(db)), schema_(&schema), cipher_(std::move(cipher)) {}
    std::expected<void, Error> write_kv(const KeyHash& hash, std::span<const std::uint8_t> sealed);
    std::expected<std::optional<SecretBuffer>, Error> read_kv(const KeyHash& hash) const;

    // Released when the connection closes, so a transaction left behind knows it.
    std::shared_ptr<const bool> open_ = std::make_shared<const bool>(true);
    SqliteDb db_;
    const StoreSchema* schema_;
    std::shared_ptr<const StoreCipher> cipher_;
    // Prepared once: restoring a key backup reads and writes thousands of values in a row.
    mutable SqliteStatement kv_put_;
    mutable SqliteStatement kv_get_;
    // Every sync answer opens and commits a transaction on several stores.
    SqliteStatement begin_;
    SqliteStatement commit_;
};

// The sealed key/value table every store has; what each store keeps beyond it comes with the
// features that need it.
class SealedKeyValueStore {
  public:
    explicit SealedKeyValueStore(StoreDatabase db) : db_(std::move(db)) {}

    std::expected<void, Error> put(std::string_view key, std::span<const std::uint8_t> value) {
        return db_.put(key, value);
    }
    std::expected<void, Error> put_many(std::span<const KeyedValue> values) {
        return db_.put_many(values);
    }
    std::expected<std::optional<SecretBuffer>, Error> get(std::string_view key) const {
        return db_.get(key);
    }
    std::expected<std::vector<std::optional<SecretBuffer>>, Error>
    get_many(std::span<const KeyHash> keys) const {
        return db_.get_many(keys);
    }
    std::expected<void, Error> put_sealed(std::span<const SealedRow> rows) {
        return db_.put_sealed(rows);
    }
    KvSealer kv_sealer() const { return db_.kv_sealer(); }
    std::expected<void, Error> remove(std::string_view key) { return db_.remove(key); }

    // Every write of this store between begin and commit is part of it.
    std::expected<StoreTransaction, Error> begin_transaction() { return db_.begin_transaction(); }
    bool is_written_by(const StoreTransaction& transaction) const { return transaction.is_on(db_); }

  protected:
    StoreDatabase db_;
};

} // namespace pomeli::mx
