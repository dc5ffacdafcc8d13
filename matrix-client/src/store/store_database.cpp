// Opening, creating and migrating one store file, and the sealed key/value table. Every SQL text
// here is a fixed string; outside values only ever travel as bound parameters.
#include "matrix-client/src/store/store_database.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

namespace pomeli::mx {

namespace {

// The name is the primary key, so there can be one row per setting. The value column has no
// declared type, so it holds the cipher export as a blob and the schema version as an integer;
// read_meta checks the type each row really has.
constexpr std::string_view meta_table_sql =
    "CREATE TABLE meta(name TEXT PRIMARY KEY NOT NULL, value NOT NULL) WITHOUT ROWID";
// check_header reads exactly this many bytes, and a file shorter than that counts as damaged.
constexpr std::size_t sqlite_header_size = 100;
// The length is given by hand because the zero byte at the end is part of the magic; measured as a
// C string the text would stop at 15 characters.
constexpr std::string_view sqlite_magic{"SQLite format 3\0", 16};

// Closes a descriptor on every way out.
class Fd {
  public:
    // Takes ownership of the descriptor. The result of a failed open, -1, is accepted too: it
    // tests as false and is not closed.
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

Error io_error(std::string detail) {
    return Error::make(ErrorKind::store_io, std::move(detail));
}

// Only the low byte is compared because SQLite puts its extended detail in the higher bits:
// SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff is 11, SQLITE_CORRUPT. Corrupt and not-a-database
// become store_damaged, everything else store_io. Call it before anything else runs on the
// connection, since sqlite3_errmsg describes the latest failure.
Error sqlite_error(sqlite3* db, int code, std::string_view what) {
    const int primary = code & 0xff;
    const ErrorKind kind = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB
                               ? ErrorKind::store_damaged
                               : ErrorKind::store_io;
    std::string detail(what);
    detail += ": ";
    // With no connection to ask, the text comes from the code alone.
    detail += db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error::make(kind, std::move(detail));
}

// Each byte is widened before its shift, so a first byte of 0x80 or more cannot run into the sign
// bit of an int. The bytes 00 00 10 01 give 0x1001, which is 4097.
std::uint32_t big_endian_32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Appends to the file name as it stands, with no separator and no extension replaced, which is how
// SQLite names its side files: "a.db" and "-wal" give "a.db-wal".
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path result = path;
    result += suffix;
    return result;
}

// A URI, so the inspection can ask for an immutable or read-only view; every byte but the
// unreserved ones is escaped, so no character of the path can add a query parameter.
std::string file_uri(const std::filesystem::path& path, std::string_view query) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = path.is_absolute() ? "file://" : "file:";
    // Read as unsigned, so a byte of 0x80 or more gives a table index from 8 to 15 below instead
    // of a negative one.
    for (unsigned char c : path.native()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '.' || c == '_' ||
                           c == '~';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0xf];
        }
    }
    uri += '?';
    uri += query;
    return uri;
}

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool file_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A file that was not there counts as removed; false means that something may still be in the way.
bool remove_if_present(const std::filesystem::path& path) {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// A rename is recorded in the directory, so flushing the file alone would not make its new name
// survive a power loss.
bool sync_dir(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

// A store file is read by a library that trusts what it reads: a hostile file's schema could
// hold triggers or views that run functions, so schema-defined code gets no trust and the
// connection may not write to the file's internals by hand.
void distrust_schema(sqlite3* db) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

// The text is passed with its length, so it needs no terminating zero. Only the first statement in
// it is compiled, and what follows is ignored; text with several statements goes through exec_on.
std::expected<SqliteStatement, Error> prepare_on(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int code =
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // Owned before the result is checked, so both ways out release it.
    SqliteStatement statement(raw);
    if (code != SQLITE_OK)
        return std::unexpected(sqlite_error(db, code, "prepare"));
    return statement;
}

// Runs every statement in the text, so one migration may hold several. The copy is there because
// sqlite3_exec wants a terminated string, which a string_view does not promise.
std::expected<void, Error> exec_on(sqlite3* db, std::string_view sql) {
    const std::string text(sql);
    const int code = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
    if (code != SQLITE_OK)
        return std::unexpected(sqlite_error(db, code, "exec"));
    return {};
}

// A pragma's one-value answer, as text.
std::expected<std::string, Error> pragma_text(sqlite3* db, std::string_view sql) {
    auto statement = prepare_on(db, sql);
    if (!statement)
        return std::unexpected(statement.error());
    const int code = sqlite3_step(statement->get());
    if (code != SQLITE_ROW)
        return std::unexpected(sqlite_error(db, code, "pragma"));
    const auto* text = sqlite3_column_text(statement->get(), 0);
    // A NULL answer becomes an empty string. The text is copied because SQLite's own memory goes
    // away with the statement.
    return std::string(text ? reinterpret_cast<const char*>(text) : "");
}

// Rolls back unless committed, so every early exit of a migration leaves the file as it was.
class Transaction {
  public:
    // IMMEDIATE takes the write lock at the start, so what is read inside the transaction cannot
    // be changed by another connection before the writes that depend on it.
    static std::expected<Transaction, Error> begin(sqlite3* db) {
        if (auto begun = exec_on(db, "BEGIN IMMEDIATE"); !begun)
            return std::unexpected(begun.error());
        return Transaction(db);
    }
    // The moved-from object forgets the connection, so just one of the two can roll back.
    Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() {
        if (db_)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // The connection is forgotten only on success. After a failed COMMIT the destructor still
    // sends the ROLLBACK.
    std::expected<void, Error> commit() {
        auto done = exec_on(db_, "COMMIT");
        if (done)
            db_ = nullptr;
        return done;
    }

  private:
    explicit Transaction(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// The meta table's two rows. Failures: store_foreign (no meta table), store_damaged.
std::expected<StoreFileCheck, Error> read_meta(sqlite3* db) {
    auto has_meta =
        prepare_on(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'meta'");
    if (!has_meta)
        return std::unexpected(has_meta.error());
    const int found = sqlite3_step(has_meta->get());
    if (found == SQLITE_DONE)
        return std::unexpected(Error::make(ErrorKind::store_foreign, "no meta table"));
    if (found != SQLITE_ROW)
        return std::unexpected(sqlite_error(db, found, "read schema"));

    auto statement = prepare_on(db, "SELECT name, value FROM meta");
    if (!statement)
        return std::unexpected(Error::make(ErrorKind::store_damaged,
                                           "meta table unreadable: " + statement.error().detail));
    StoreFileCheck check;
    bool have_export = false;
    bool have_version = false;
    int code = SQLITE_OK;
    while ((code = sqlite3_step(statement->get())) == SQLITE_ROW) {
        const auto* name = sqlite3_column_text(statement->get(), 0);
        if (!name)
            continue;
        const std::string_view key(reinterpret_cast<const char*>(name));
        // A row with the right name but the wrong type is passed over, so it ends up as a missing
        // row and the file as damaged. Rows with other names are ignored.
        if (key == "cipher" && sqlite3_column_type(statement->get(), 1) == SQLITE_BLOB) {
            const auto bytes = column_blob(statement->get(), 1);
            // Copied here because the column's memory lasts only until the statement steps again.
            check.cipher_export.assign(bytes.begin(), bytes.end());
            have_export = !bytes.empty();
        } else if (key == "schema_version" &&
                   sqlite3_column_type(statement->get(), 1) == SQLITE_INTEGER) {
            check.schema_version = sqlite3_column_int64(statement->get(), 1);
            have_version = true;
        }
    }
    // The loop also ends on an error, so only SQLITE_DONE proves that all rows were seen.
    if (code != SQLITE_DONE)
        return std::unexpected(sqlite_error(db, code, "read meta"));
    // A file is written with both rows in the transaction that makes it, at version 1 or more.
    if (!have_export || !have_version || check.schema_version < 1)
        return std::unexpected(Error::make(ErrorKind::store_damaged, "meta table incomplete"));
    return check;
}

// Brings the schema to the latest version inside one transaction: a failed step leaves the file
// at the version it had.
std::expected<void, Error> migrate(sqlite3* db, const StoreSchema& schema,
                                   std::int64_t from_version) {
    // The entry at index v takes the schema from v to v + 1. A file at version 1 with a latest
    // version of 3 runs entries 1 and 2, then has 3 written to its meta row. Reordering or
    // removing entries would therefore run the wrong steps on existing files.
    for (auto version = from_version; version < schema.latest_version(); ++version)
        if (auto done = exec_on(db, schema.migrations[static_cast<std::size_t>(version)]); !done)
            return done;
    auto update = prepare_on(db, "UPDATE meta SET value = ?1 WHERE name = 'schema_version'");
    if (!update)
        return std::unexpected(update.error());
    sqlite3_bind_int64(update->get(), 1, schema.latest_version());
    if (const int code = sqlite3_step(update->get()); code != SQLITE_DONE)
        return std::unexpected(sqlite_error(db, code, "update schema version"));
    return {};
}

// The per-connection settings: write-ahead log, deleted content overwritten, and the sync level
// the store asks for.
std::expected<void, Error> configure(sqlite3* db, const StoreSchema& schema) {
    auto mode = pragma_text(db, "PRAGMA journal_mode = WAL");
    if (!mode)
        return std::unexpected(mode.error());
    // SQLite answers with the mode now in force and not with an error when it cannot switch, so
    // the answer has to be compared.
    if (*mode != "wal")
        return std::unexpected(io_error("write-ahead log refused"));
    if (auto done = exec_on(db, "PRAGMA secure_delete = ON"); !done)
        return done;
    return exec_on(db,
                   schema.full_sync ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
}

// What the header says before SQLite reads a page: another program's file, or one cut short.
std::expected<void, Error> check_header(const std::filesystem::path& path, bool wal_present) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and SQLITE_OPEN_NOFOLLOW asks the same of
    // SQLite later.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::unexpected(io_error("store file cannot be opened"));
    struct stat info {};
    // Asked of the open descriptor and not of the path, so type and size belong to the very file
    // whose header is read below.
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(io_error("store file cannot be examined"));
    if (!S_ISREG(info.st_mode))
        return std::unexpected(io_error("store file is not a regular file"));
    std::array<std::uint8_t, sqlite_header_size> header{};
    std::size_t filled = 0;
    // One read may return less than asked for. The loop goes on until the header is full or the
    // file ends; an empty file leaves `filled` at 0 and is reported as damaged.
    while (filled < header.size()) {
        const auto got = ::read(fd.get(), header.data() + filled, header.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(io_error("store file cannot be read"));
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    const auto damaged = [](const char* why) {
        return std::unexpected(Error::make(ErrorKind::store_damaged, why));
    };
    if (filled < header.size() || std::string_view(reinterpret_cast<const char*>(header.data()),
                                                   sqlite_magic.size()) != sqlite_magic)
        return damaged("not a SQLite database");
    // Two bytes, high byte first: 10 00 is 4096. The largest size, 65536, does not fit in them and
    // is stored as 1.
    std::uint32_t page_size = (std::uint32_t{header[16]} << 8) | header[17];
    if (page_size == 1)
        page_size = 65536;
    // For a power of two, size & (size - 1) is 0: 4096 & 4095 is 0, while 4000 & 3999 is not. This
    // also keeps zero away from the remainder taken below.
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0)
        return damaged("SQLite header has no valid page size");
    // The id that create_store_file wrote. It comes after the format checks, so a sound database
    // of another program is foreign, while a broken one is damaged.
    if (big_endian_32(header.data() + 68) != store_application_id)
        return std::unexpected(Error::make(ErrorKind::store_foreign, "another application's file"));
    // Without a write-ahead log the file alone is the database: it must hold every page its
    // header counts. (With a log, pages may still be on their way from it.)
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint32_t pages = big_endian_32(header.data() + 28);
    // SQLite's page count at byte 28 is valid only if the change counter at byte 24 equals the
    // copy at byte 92; older writers may leave it stale.
    const bool pages_valid =
        pages != 0 && big_endian_32(header.data() + 24) == big_endian_32(header.data() + 92);
    // With 4096-byte pages and a count of 10 the file needs 40960 bytes. One of 36864 bytes is a
    // whole number of pages and still fails as one page short. Without a valid count, only the
    // whole-page rule applies.
    if (!wal_present &&
        (size % page_size != 0 || (pages_valid && size < std::uint64_t{pages} * page_size)))
        return damaged("store file is truncated");
    return {};
}

// The bytes that tie a sealed value to its store, table and row, so that a value copied to another
// row no longer opens. Changing this layout would make every value already stored unreadable.
std::vector<std::uint8_t> associated_data(std::string_view store, std::string_view table,
                                          std::span<const std::uint8_t> row) {
    constexpr std::string_view prefix = "pomeli-store";
    std::vector<std::uint8_t> data;
    data.reserve(prefix.size() + store.size() + table.size() + row.size() + 3);
    // The zero after each part marks where it ends, so "ab" then "c" differs from "a" then "bc".
    // The row comes last and needs no end mark: for a 5-letter store, "kv" and a 32-byte key the
    // total is 12 + 5 + 2 + 32 + 3 = 54 bytes.
    const auto add = [&](std::string_view part) {
        data.insert(data.end(), part.begin(), part.end());
        data.push_back(0);
    };
    add(prefix);
    add(store);
    add(table);
    data.insert(data.end(), row.begin(), row.end());
    return data;
}

} // namespace

// Gives nothing when there is no file, and otherwise the cipher export and version as stored. It
// decrypts nothing and compares no export, so it can run before the cipher is unlocked;
// StoreDatabase::open makes the comparison.
std::expected<std::optional<StoreFileCheck>, Error>
inspect_store_file(const std::filesystem::path& dir, const StoreSchema& schema) {
    const auto path = dir / schema.file_name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return std::unexpected(io_error("store file cannot be examined"));
    }
    struct stat wal_info {};
    // An empty log holds no pages, so it counts as no log at all.
    const bool wal_present =
        ::lstat(with_suffix(path, "-wal").c_str(), &wal_info) == 0 && wal_info.st_size > 0;
    if (auto header = check_header(path, wal_present); !header)
        return std::unexpected(header.error());

    // Read-only connections still make -wal and -shm files beside a write-ahead-logged database,
    // and cannot remove them again. Without a log to read, the file is opened as immutable: no
    // lock, no side file. A log left by a crash must be read, through its index without writing
    // to it; only when the index file is gone too does SQLite have to make it again.
    struct stat shm_info {};
    const bool shm_present = ::lstat(with_suffix(path, "-shm").c_str(), &shm_info) == 0;
    const auto uri = file_uri(path, !wal_present  ? "immutable=1"
                                    : shm_present ? "mode=ro&readonly_shm=1"
                                                  : "mode=ro");
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(
        uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
    // SQLite usually hands back a connection even when opening fails. It is owned before the
    // check, so it is closed, and its message can still be read.
    SqliteDb db(raw);
    if (opened != SQLITE_OK)
        return std::unexpected(sqlite_error(db.get(), opened, "open for inspection"));
    distrust_schema(db.get());
    auto check = read_meta(db.get());
    if (!check)
        return std::unexpected(check.error());
    // Refused here, before anything is written: an older program does not know what a newer schema
    // means.
    if (check->schema_version > schema.latest_version())
        return std::unexpected(Error::make(ErrorKind::store_newer_schema,
                                           std::string(schema.name) + " store schema version " +
                                               std::to_string(check->schema_version)));
    return std::move(*check);
}

// Builds the whole store under a ".new" name and renames it once complete, so a crash midway
// leaves no half-made store under the real name. Call it only when inspection found no file: the
// loop below removes the real name's -wal too, which for an existing store may hold committed
// data.
std::expected<void, Error> create_store_file(const std::filesystem::path& dir,
                                             const StoreSchema& schema,
                                             std::span<const std::uint8_t> cipher_export) {
    const auto path = dir / schema.file_name;
    const auto temporary = with_suffix(path, ".new");
    // A log without its database would be replayed into the new file as if it were its own.
    for (const auto& leftover :
         {temporary, with_suffix(temporary, "-wal"), with_suffix(temporary, "-shm"),
          with_suffix(temporary, "-journal"), with_suffix(path, "-wal"), with_suffix(path, "-shm"),
          with_suffix(path, "-journal")})
        if (!remove_if_present(leftover))
            return std::unexpected(io_error("leftover store file cannot be removed"));

    {
        // Made here rather than by SQLite, so the file is new and 0600 whatever the umask; SQLite
        // gives its -wal and -shm files the database's own mode.
        Fd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd || ::fchmod(fd.get(), 0600) != 0) {
            remove_if_present(temporary);
            return std::unexpected(io_error("store file cannot be created"));
        }
    }
    auto made = [&]() -> std::expected<void, Error> {
        sqlite3* raw = nullptr;
        // No SQLITE_OPEN_CREATE: SQLite takes the empty file made above as a new database and
        // fails if it is gone.
        const int opened = sqlite3_open_v2(temporary.c_str(), &raw,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
        SqliteDb db(raw);
        if (opened != SQLITE_OK)
            return std::unexpected(sqlite_error(db.get(), opened, "open new store"));
        distrust_schema(db.get());
        if (auto done = configure(db.get(), schema); !done)
            return done;
        // The file is complete on disk before it gets its name.
        if (auto done = exec_on(db.get(), "PRAGMA synchronous = FULL"); !done)
            return done;
        if (auto done = exec_on(db.get(),
                                "PRAGMA application_id = " + std::to_string(store_application_id));
            !done)
            return done;
        auto transaction = Transaction::begin(db.get());
        if (!transaction)
            return std::unexpected(transaction.error());
        if (auto done = exec_on(db.get(), meta_table_sql); !done)
            return done;
        // Version 0 is only a starting point. The migrations run from 0 in the same transaction
        // and replace it, so no other connection sees it.
        auto insert = prepare_on(
            db.get(), "INSERT INTO meta(name, value) VALUES ('cipher', ?1), ('schema_version', 0)");
        if (!insert)
            return std::unexpected(insert.error());
        sqlite3_bind_blob(insert->get(), 1, cipher_export.data(),
                          static_cast<int>(cipher_export.size()), SQLITE_TRANSIENT);
        if (const int code = sqlite3_step(insert->get()); code != SQLITE_DONE)
            return std::unexpected(sqlite_error(db.get(), code, "write meta"));
        // The statement must be gone before the connection closes below; one still alive would
        // keep SQLite from really closing and from emptying the log into the file.
        insert.value().reset();
        if (auto done = migrate(db.get(), schema, 0); !done)
            return done;
        if (auto done = transaction->commit(); !done)
            return done;
        // Closing the last connection moves the log into the file and removes the -wal and -shm;
        // a log still there means the file alone is not yet the whole store.
        db.reset();
        if (file_exists(with_suffix(temporary, "-wal")))
            return std::unexpected(io_error("new store's log was not checkpointed"));
        return {};
    }();
    // The connection was closed when the lambda returned, so the files can be removed. The first
    // error is the one reported, whatever the cleanup does.
    if (!made) {
        for (const auto& leftover :
             {temporary, with_suffix(temporary, "-wal"), with_suffix(temporary, "-shm")})
            remove_if_present(leftover);
        return made;
    }
    // Never over a file of that name: whatever is there is not ours to replace.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        remove_if_present(temporary);
        return std::unexpected(io_error("new store cannot be moved into place"));
    }
    // By now the store is complete and has its final name. An error here leaves it in place, and
    // the next inspection will find it.
    if (!sync_dir(dir))
        return std::unexpected(io_error("store directory cannot be flushed"));
    return {};
}

// Expects a file that inspect_store_file accepted or create_store_file made. A missing file is an
// error, as SQLite is not asked to create one. Version check and migration share one write
// transaction, so two processes opening the store together cannot both migrate it.
std::expected<StoreDatabase, Error> StoreDatabase::open(const std::filesystem::path& dir,
                                                        const StoreSchema& schema,
                                                        std::span<const std::uint8_t> cipher_export,
                                                        std::shared_ptr<const StoreCipher> cipher) {
    const auto path = dir / schema.file_name;
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    SqliteDb db(raw);
    if (opened != SQLITE_OK)
        return std::unexpected(sqlite_error(db.get(), opened, "open store"));
    distrust_schema(db.get());
    if (auto done = configure(db.get(), schema); !done)
        return std::unexpected(done.error());

    auto transaction = Transaction::begin(db.get());
    if (!transaction)
        return std::unexpected(transaction.error());
    // Read again under the write lock: the inspection read the file without one.
    auto meta = read_meta(db.get());
    if (!meta)
        return std::unexpected(meta.error());
    // Ties the file to the cipher the caller unlocked. With another export its values would not
    // open, and new ones would be sealed under keys that do not belong to it.
    if (!std::ranges::equal(meta->cipher_export, cipher_export))
        return std::unexpected(
            Error::make(ErrorKind::store_foreign, "store holds another cipher export"));
    if (meta->schema_version > schema.latest_version())
        return std::unexpected(
            Error::make(ErrorKind::store_newer_schema, std::string(schema.name) + " store"));
    if (meta->schema_version < schema.latest_version()) {
        if (auto done = migrate(db.get(), schema, meta->schema_version); !done)
            return std::unexpected(done.error());
    }
    // Needed even when nothing was migrated, as it releases the write lock. On the early returns
    // above, the transaction rolls back before `db` closes, because it was declared later.
    if (auto done = transaction->commit(); !done)
        return std::unexpected(done.error());
    return StoreDatabase(std::move(db), schema, std::move(cipher));
}

// The row key is the hash and not the key itself, and the same hash goes into the associated data.
// An existing value is replaced. Opens no transaction, so the write joins the caller's or commits
// alone.
std::expected<void, Error> StoreDatabase::put(std::string_view key,
                                              std::span<const std::uint8_t> value) {
    const auto hash = cipher_->keyed_hash(key);
    if (!hash)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "cipher cannot hash"));
    auto sealed = seal("kv", *hash, value);
    if (!sealed)
        return std::unexpected(sealed.error());
    return write_kv(*hash, *sealed);
}

std::expected<void, Error> StoreDatabase::put_many(std::span<const KeyedValue> values) {
    // One request to the system covers the batch: 3 values take 72 bytes, 24 for each nonce.
    auto nonces = nonce_draw(values.size());
    if (!nonces)
        return std::unexpected(nonces.error());
    std::vector<SealedRow> rows;
    rows.reserve(values.size());
    // Everything is sealed before the first write, so a failure to hash or seal leaves the table
    // untouched.
    for (const auto& [key, value] : values) {
        const auto hash = cipher_->keyed_hash(key);
        if (!hash)
            return std::unexpected(Error::make(ErrorKind::invalid_input, "cipher cannot hash"));
        auto sealed = seal("kv", *hash, value, *nonces);
        if (!sealed)
            return std::unexpected(sealed.error());
        rows.push_back({*hash, std::move(*sealed)});
    }
    return put_sealed(rows);
}

// Opens no transaction: if a write fails, the rows before it stay unless the caller's transaction
// is rolled back. The rows must have been sealed for this store's "kv" table, or they will not
// open when read.
std::expected<void, Error> StoreDatabase::put_sealed(std::span<const SealedRow> rows) {
    // In the order of the stored keys: the table's pages then fill one after another instead of
    // every value landing on a random page, splitting it and pushing the cache out to the log
    // mid-transaction. Stable, so of two values for one key the later still wins.
    std::vector<const SealedRow*> order;
    order.reserve(rows.size());
    for (const auto& row : rows)
        order.push_back(&row);
    std::ranges::stable_sort(order, std::ranges::less{}, &SealedRow::key);
    for (const auto* row : order)
        if (auto written = write_kv(row->key, row->sealed); !written)
            return written;
    return {};
}

KvSealer StoreDatabase::kv_sealer() const {
    return KvSealer(cipher_, schema_->name);
}

std::expected<KeyHash, Error> KvSealer::key_hash(std::string_view key) const {
    const auto hash = cipher_->keyed_hash(key);
    if (!hash)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "cipher cannot hash"));
    return *hash;
}

// Needs no database connection: the row can be made ahead and handed to put_sealed. The associated
// data has to match what open_sealed builds for "kv", or the value would be reported as damaged
// when read.
std::expected<SealedRow, Error> KvSealer::seal(std::string_view key,
                                               std::span<const std::uint8_t> value) const {
    auto hash = key_hash(key);
    if (!hash)
        return std::unexpected(hash.error());
    auto sealed = cipher_->seal(value, associated_data(store_, "kv", *hash));
    if (!sealed)
        return std::unexpected(sealed.error());
    return SealedRow{*hash, std::move(*sealed)};
}

std::expected<void, Error> StoreDatabase::write_kv(const KeyHash& hash,
                                                   std::span<const std::uint8_t> sealed) {
    const auto kept_put = kept(kv_put_, "INSERT OR REPLACE INTO kv(key, value) VALUES (?1, ?2)");
    if (!kept_put)
        return std::unexpected(kept_put.error());
    sqlite3_stmt* statement = *kept_put;
    // SQLITE_STATIC means SQLite makes no copy, so both buffers must stay alive until the bindings
    // are cleared below.
    sqlite3_bind_blob(statement, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
    sqlite3_bind_blob(statement, 2, sealed.data(), static_cast<int>(sealed.size()), SQLITE_STATIC);
    // The result is kept in `code`, so that the statement is reset on failure as well as on
    // success.
    const int code = sqlite3_step(statement);
    // Kept for the next value: it must hold on to neither this one's buffers nor its lock.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (code != SQLITE_DONE)
        return std::unexpected(failure(code, "store value"));
    return {};
}

// Nothing means there is no such row. A row that exists but does not open is an error,
// store_damaged, so callers can tell the two apart.
std::expected<std::optional<SecretBuffer>, Error> StoreDatabase::get(std::string_view key) const {
    const auto hash = cipher_->keyed_hash(key);
    if (!hash)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "cipher cannot hash"));
    return read_kv(*hash);
}

// Results stand in the order of the keys asked for, with nothing where a key has no row. The first
// failure ends the call and drops the values already read.
std::expected<std::vector<std::optional<SecretBuffer>>, Error>
StoreDatabase::get_many(std::span<const KeyHash> keys) const {
    // In the order of the stored keys, so one page serves the reads that fall on it.
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        order[i] = i;
    // Positions are sorted, not keys, so each result finds its way back: keys C, A, B give the
    // order 1, 2, 0, and the value read first lands in out[1].
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    // Ended however the reads end; a caller's transaction stays the caller's.
    struct ReadScope {
        sqlite3* db = nullptr;
        ~ReadScope() {
            if (db)
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
    } scope;
    // One read transaction shows all reads the same state and takes the lock once. A single key
    // needs none. Autocommit being off means that a transaction is already open, and SQLite does
    // not nest them.
    if (keys.size() > 1 && sqlite3_get_autocommit(db_.get())) {
        if (auto begun = exec_on(db_.get(), "BEGIN"); !begun)
            return std::unexpected(begun.error());
        // Set only after BEGIN succeeded, so the scope never commits a transaction it did not
        // start.
        scope.db = db_.get();
    }
    std::vector<std::optional<SecretBuffer>> out(keys.size());
    for (const auto i : order) {
        auto got = read_kv(keys[i]);
        if (!got)
            return std::unexpected(got.error());
        out[i] = std::move(*got);
    }
    return out;
}

std::expected<std::optional<SecretBuffer>, Error>
StoreDatabase::read_kv(const KeyHash& hash) const {
    const auto kept_get = kept(kv_get_, "SELECT value FROM kv WHERE key = ?1");
    if (!kept_get)
        return std::unexpected(kept_get.error());
    sqlite3_stmt* statement = *kept_get;
    // Reset however this read ends, so the statement never keeps the store's read lock.
    struct Reset {
        sqlite3_stmt* statement;
        ~Reset() {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    } reset{statement};
    sqlite3_bind_blob(statement, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
    const int code = sqlite3_step(statement);
    if (code == SQLITE_DONE)
        return std::nullopt;
    if (code != SQLITE_ROW)
        return std::unexpected(failure(code, "read value"));
    // These bytes belong to the statement and last until it is reset. They are opened into a
    // buffer of their own before `reset` runs at the return.
    const auto bytes = column_blob(statement, 0);
    auto plain = open_sealed("kv", hash, bytes);
    if (!plain)
        return std::unexpected(plain.error());
    return std::move(*plain);
}

// Removing a key that has no row succeeds as well, since DELETE then just finishes.
std::expected<void, Error> StoreDatabase::remove(std::string_view key) {
    const auto hash = cipher_->keyed_hash(key);
    if (!hash)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "cipher cannot hash"));
    auto statement = prepare("DELETE FROM kv WHERE key = ?1");
    if (!statement)
        return std::unexpected(statement.error());
    // Bound without a copy, which works because `hash` is declared before `statement` and so
    // outlives it.
    sqlite3_bind_blob(statement->get(), 1, hash->data(), static_cast<int>(hash->size()),
                      SQLITE_STATIC);
    if (const int code = sqlite3_step(statement->get()); code != SQLITE_DONE)
        return std::unexpected(failure(code, "remove value"));
    return {};
}

// `row` must identify the row the value is stored in, and open_sealed must be given the same table
// and row again.
std::expected<std::vector<std::uint8_t>, Error>
StoreDatabase::seal(std::string_view table, std::span<const std::uint8_t> row,
                    std::span<const std::uint8_t> plain, const RandomFill& random) const {
    return cipher_->seal(plain, associated_data(schema_->name, table, row), random);
}

// Draws the nonces for `count` values at once. Pass the returned function by reference: copies
// share the buffer but count `used` separately, so a copy would hand out bytes already wiped to
// zero.
std::expected<RandomFill, Error> StoreDatabase::nonce_draw(std::size_t count) const {
    auto drawn = std::make_shared<std::vector<std::uint8_t>>(count * store_cipher_nonce_bytes);
    if (!system_random(*drawn))
        return std::unexpected(io_error("no randomness for the nonces"));
    // Each handed out once, and wiped from here as it goes.
    return [drawn, used = std::size_t{0}](std::span<std::uint8_t> out) mutable {
        // `used` never exceeds the size, so the subtraction cannot wrap. With 2 nonces drawn, 48
        // bytes, a third request finds 0 left and gets false, not a repeated nonce.
        if (drawn->size() - used < out.size())
            return false;
        std::copy_n(drawn->begin() + static_cast<std::ptrdiff_t>(used), out.size(), out.begin());
        std::fill_n(drawn->begin() + static_cast<std::ptrdiff_t>(used), out.size(), 0);
        used += out.size();
        return true;
    };
}

// A wrong key, changed bytes and a value moved from another row all look the same here: it does
// not open, and that is store_damaged.
std::expected<SecretBuffer, Error>
StoreDatabase::open_sealed(std::string_view table, std::span<const std::uint8_t> row,
                           std::span<const std::uint8_t> sealed) const {
    auto plain = cipher_->open(sealed, associated_data(schema_->name, table, row));
    if (!plain)
        return std::unexpected(Error::make(
            ErrorKind::store_damaged, std::string(schema_->name) + " store value does not open"));
    return std::move(*plain);
}

// The moved-from object has no connection left, so its destructor neither rolls back nor runs the
// callbacks.
StoreTransaction::StoreTransaction(StoreTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), open_(std::move(other.open_)),
      commit_(std::exchange(other.commit_, nullptr)), on_end_(std::move(other.on_end_)) {}

// Dropping an open transaction rolls it back. If the store was closed first there is nothing to
// send, but the callbacks are still told that it did not commit.
StoreTransaction::~StoreTransaction() {
    if (!db_)
        return;
    if (auto* db = connection())
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    finish(false);
}

std::expected<void, Error> StoreTransaction::commit() {
    if (!db_)
        return std::unexpected(Error::make(ErrorKind::store_io, "transaction already ended"));
    // Asked before `commit_` is touched: that statement is borrowed from the StoreDatabase, which
    // keeps it in a slot of its own.
    auto* db = connection();
    if (!db) {
        finish(false);
        return std::unexpected(Error::make(ErrorKind::store_io, "the store was closed"));
    }
    const int code = sqlite3_step(commit_);
    sqlite3_reset(commit_);
    if (code != SQLITE_DONE) {
        // Built before the ROLLBACK, which would replace the connection's error message.
        auto failed = sqlite_error(db, code, "commit");
        // A failed COMMIT may leave the transaction open; nothing of it may stay.
        if (!sqlite3_get_autocommit(db))
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        finish(false);
        return std::unexpected(std::move(failed));
    }
    finish(true);
    return {};
}

// Lets code that is handed a transaction check that it belongs to this store; one that has ended
// is on no store.
bool StoreTransaction::is_on(const StoreDatabase& db) const {
    return db_ && connection() == db.db_.get();
}

// Callbacks run in the order they were added, once, with true only after a successful COMMIT.
void StoreTransaction::on_end(std::function<void(bool committed)> done) {
    on_end_.push_back(std::move(done));
}

void StoreTransaction::finish(bool committed) {
    // Cleared first, so that a callback looking at this transaction finds it ended and the
    // destructor does not end it again.
    db_ = nullptr;
    // Moved out, so a callback that calls on_end does not change the list being walked.
    auto callbacks = std::move(on_end_);
    on_end_.clear();
    for (auto& done : callbacks)
        done(committed);
}

// COMMIT is prepared before BEGIN runs, so once the transaction is open no step is left that can
// fail and leave it without an owner. Beginning while another transaction is open on this
// connection fails, as SQLite does not nest them.
std::expected<StoreTransaction, Error> StoreDatabase::begin_transaction() {
    const auto commit = kept(commit_, "COMMIT");
    if (!commit)
        return std::unexpected(commit.error());
    const auto begin = kept(begin_, "BEGIN IMMEDIATE");
    if (!begin)
        return std::unexpected(begin.error());
    const int code = sqlite3_step(*begin);
    // Reset at once, so the kept statement is ready for the next transaction whether or not this
    // one began.
    sqlite3_reset(*begin);
    if (code != SQLITE_DONE)
        return std::unexpected(sqlite_error(db_.get(), code, "exec"));
    return StoreTransaction(db_.get(), open_, *commit);
}

std::expected<KeyHash, Error> StoreDatabase::key_hash(std::string_view text) const {
    auto hash = cipher_->keyed_hash(text);
    if (!hash)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "cipher cannot hash"));
    return *hash;
}

std::expected<SecretBuffer, Error> StoreDatabase::derived_key(std::string_view purpose) const {
    auto key = cipher_->derived_key(purpose);
    if (!key)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "cipher cannot derive"));
    return std::move(*key);
}

// The caller owns the result and should drop it before the store closes. For statements run again
// and again, kept saves the compiling.
std::expected<SqliteStatement, Error> StoreDatabase::prepare(std::string_view sql) const {
    return prepare_on(db_.get(), sql);
}

// Compiles on first use and returns the same statement afterwards. The text is ignored once the
// slot is filled, so each slot must always be used with the same SQL. The pointer is borrowed, and
// callers reset the statement after each use.
std::expected<sqlite3_stmt*, Error> StoreDatabase::kept(SqliteStatement& slot,
                                                        std::string_view sql) const {
    if (!slot) {
        auto prepared = prepare(sql);
        if (!prepared)
            return std::unexpected(prepared.error());
        slot = std::move(*prepared);
    }
    return slot.get();
}

// Call it right after the failing step, while the connection's message is still about that step.
Error StoreDatabase::failure(int code, std::string_view what) const {
    return sqlite_error(db_.get(), code, what);
}

} // namespace pomeli::mx
