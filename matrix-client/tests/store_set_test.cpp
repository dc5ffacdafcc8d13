// The four stores on real SQLite files: made, reopened and read back under the secret; refused
// with their code and left exactly as they were when the secret is wrong or a file is damaged,
// foreign or newer; never holding an identifier or a secret in the clear.
#include "matrix-client/src/store/store_set.hpp"

#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/event_cache_store.hpp"
#include "matrix-client/src/store/media_store.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/store/store_cipher.hpp"

#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pomeli::mx {
namespace {

using testing::TempDir;

// Opens the four stores in a temporary account directory, writes through them, and looks at the
// files from outside: by raw bytes, by directory snapshots and through plain SQLite. The fixture
// runs each opening as a coroutine on io and passes it the executor of a one-thread pool. Many
// tests follow one path: make_filled_set leaves four closed files, the test damages, copies or
// removes some, and the next open must return the right error kind or the right values. Copying
// the main files alone relies on that closing, since SQLite then folds its write-ahead log into
// them.
constexpr std::string_view passphrase_text = "correct horse battery staple";
// These texts are distinctive enough to be searched for in raw files: a hit in the last test is no
// chance match.
constexpr std::string_view user_text = "@anna:example.org";
constexpr std::string_view device_text = "QWERTYUIOP";
constexpr std::string_view token_text = "syt_YW5uYQ_aBcDeFgHiJkLmNoPqRsT_0a1B2c";
constexpr std::string_view refresh_text = "syr_refresh_0123456789abcdef";
constexpr std::string_view room_text = "!elephant:example.org";
constexpr std::string_view event_text = "$giraffe-event:example.org";
constexpr std::string_view password_text = "hunter2-but-much-longer";

// The loops over the whole set go by this list; a store file missing here would be neither copied,
// restored nor searched.
constexpr std::array<std::string_view, 4> store_files = {state_store_file, crypto_store_file,
                                                         event_cache_store_file, media_store_file};

std::vector<std::string_view> store_files_vector() {
    return {store_files.begin(), store_files.end()};
}

SecretBuffer secret(std::string_view text) {
    return SecretBuffer::copy_of(text);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads in binary, so the bytes compare exactly. A file that cannot be opened reads as an empty
// string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the whole content. The stream is a temporary that closes at the end of its statement,
// before the mode is set to 0600, the mode the stores' own files have.
void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::permissions(path, std::filesystem::perms(0600));
}

// Every entry of the directory: type, mode, links, size, a hash of the content and modification
// time.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
    // A map sorts by file name, so two snapshots compare equal whatever order the directory lists
    // its entries in, and an entry made, removed or renamed makes them differ.
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // lstat describes a symbolic link itself instead of its target, so a file swapped for a
        // link shows.
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        std::ostringstream line;
        // The modification time goes down to nanoseconds, so a file rewritten with the same bytes
        // still differs. Access time is left out, because reading is allowed.
        line << std::oct << info.st_mode << std::dec << " links " << info.st_nlink << " size "
             << info.st_size << " mtime " << info.st_mtim.tv_sec << "." << info.st_mtim.tv_nsec
             << " ";
        if (S_ISREG(info.st_mode))
            line << "content " << std::hash<std::string>{}(read_file(entry.path()));
        entries[entry.path().filename().string()] = line.str();
    }
    return entries;
}

// The SQLite library used directly, as another program would.
struct Sqlite {
    // SQLITE_OPEN_CREATE makes a missing file, which the cases that plant another program's
    // database need. Used as a temporary, the object closes the database at the end of the
    // statement, before a store opens the file.
    explicit Sqlite(const std::filesystem::path& path) {
        EXPECT_EQ(
            sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
    }
    ~Sqlite() { sqlite3_close(db); }
    void exec(const std::string& sql) {
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
            << sql << ": " << (message ? message : "");
        // SQLite allocates the error text, so it must go back through sqlite3_free, which accepts
        // the null left when there was no error.
        sqlite3_free(message);
    }
    std::vector<std::uint8_t> meta_export() {
        sqlite3_stmt* row = nullptr;
        sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE name = 'cipher'", -1, &row, nullptr);
        std::vector<std::uint8_t> bytes;
        if (sqlite3_step(row) == SQLITE_ROW) {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, 0));
            // The blob belongs to SQLite and is valid only until the statement is stepped or
            // finalized, so it is copied first. Without a matching row the result stays empty.
            bytes.assign(data, data + sqlite3_column_bytes(row, 0));
        }
        sqlite3_finalize(row);
        return bytes;
    }
    // Every column of every row of every table, text and blobs alike, as one string.
    std::string dump() {
        std::string all;
        std::vector<std::string> tables;
        sqlite3_stmt* list = nullptr;
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table'", -1, &list,
                           nullptr);
        while (sqlite3_step(list) == SQLITE_ROW)
            tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
        sqlite3_finalize(list);
        for (const auto& table : tables) {
            sqlite3_stmt* rows = nullptr;
            EXPECT_EQ(sqlite3_prepare_v2(db, ("SELECT * FROM \"" + table + "\"").c_str(), -1, &rows,
                                         nullptr),
                      SQLITE_OK);
            while (sqlite3_step(rows) == SQLITE_ROW)
                for (int column = 0; column < sqlite3_column_count(rows); ++column) {
                    // Asking for a blob gives numbers as their text and text as it is. The pointer
                    // is fetched before the size, because the conversion settles the size; it is
                    // null for NULL and for an empty value.
                    const auto* data = static_cast<const char*>(sqlite3_column_blob(rows, column));
                    all.append(data ? data : "", sqlite3_column_bytes(rows, column));
                    // The separator keeps the end of one column and the start of the next from
                    // forming a match together.
                    all += '\n';
                }
            sqlite3_finalize(rows);
        }
        return all;
    }
    sqlite3* db = nullptr;
};

// Members are destroyed in reverse order, so the directory, declared first, goes last, after the
// pool that works in it. The ASSERT macros in the helpers leave only the helper, so a test goes on
// after a failed make_filled_set.
class StoreSetTest : public ::testing::Test {
  protected:
    TempDir temp;
    std::filesystem::path dir = temp / "account-1";
    boost::asio::io_context io;
    boost::asio::thread_pool pool{1};
    SecretBuffer passphrase = secret(passphrase_text);

    void SetUp() override { std::filesystem::create_directory(dir); }
    void TearDown() override { pool.join(); }

    std::expected<StoreSet, Error> open(const SecretBuffer& with,
                                        const std::filesystem::path& where) {
        // Turns the coroutine into a plain call: run_awaitable drives io until the opening is done
        // and hands back its result.
        return testing::run_awaitable(io, open_store_set(where, with, pool.get_executor()));
    }
    std::expected<StoreSet, Error> open(const SecretBuffer& with) { return open(with, dir); }
    std::expected<StoreSet, Error> open(const SecretBuffer& with, std::optional<StoreKey> key) {
        return testing::run_awaitable(
            io, open_store_set(dir, with, pool.get_executor(), std::move(key)));
    }
    // Holds nothing when no store exists yet or when the secret does not open one; the two are not
    // told apart.
    std::optional<StoreKey> open_key(const SecretBuffer& with, const std::filesystem::path& where) {
        return testing::run_awaitable(io, open_store_key(where, with, pool.get_executor()));
    }

    MatrixSession session() {
        return {*UserId::parse(user_text), std::string(device_text), secret(token_text),
                secret(refresh_text)};
    }

    // A set with a session and a value in every store, closed again.
    void make_filled_set() {
        // The set lives only inside this function, and leaving it closes all four stores. SQLite
        // then moves each log into its main file, so the four files alone hold everything.
        auto stores = open(passphrase);
        ASSERT_TRUE(stores) << stores.error().detail;
        fill(*stores);
    }
    // The texts cross over: room and event IDs serve as keys, and IDs, a token and a password as
    // values, so the last test's search covers both columns. Other tests depend on these pairs,
    // such as event_text to token_text in the crypto store.
    void fill(StoreSet& stores) {
        ASSERT_TRUE(stores.state->save_session(session()));
        ASSERT_TRUE(stores.state->put(room_text, bytes_of(password_text)));
        ASSERT_TRUE(stores.crypto->put(event_text, bytes_of(token_text)));
        ASSERT_TRUE(stores.event_cache->put(event_text, bytes_of(room_text)));
        ASSERT_TRUE(stores.media->put(room_text, bytes_of(user_text)));
    }
};

// Two layers must hold: the read succeeded, and it found a value. If either fails, the test is
// marked failed and an empty string comes back, so a stored empty value passes where a missing one
// does not.
std::string text_of(const std::expected<std::optional<SecretBuffer>, Error>& value) {
    EXPECT_TRUE(value && *value);
    return value && *value ? std::string((*value)->view()) : std::string();
}

TEST_F(StoreSetTest, ANewSetIsMadeAndReadBackAfterReopening) {
    make_filled_set();
    for (auto file : store_files)
        EXPECT_TRUE(std::filesystem::exists(dir / file)) << file;

    auto stores = open(passphrase);
    ASSERT_TRUE(stores) << stores.error().detail;
    auto loaded = stores->state->load_session();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->user_id.str(), user_text);
    EXPECT_EQ((*loaded)->device_id, device_text);
    EXPECT_EQ((*loaded)->access_token.view(), token_text);
    ASSERT_TRUE((*loaded)->refresh_token);
    EXPECT_EQ((*loaded)->refresh_token->view(), refresh_text);
    EXPECT_EQ(text_of(stores->state->get(room_text)), password_text);
    EXPECT_EQ(text_of(stores->crypto->get(event_text)), token_text);
    EXPECT_EQ(text_of(stores->event_cache->get(event_text)), room_text);
    EXPECT_EQ(text_of(stores->media->get(room_text)), user_text);
    // A key is the store's own: the same text elsewhere finds nothing.
    EXPECT_FALSE(*stores->crypto->get(room_text));
    // Opening by passphrase has to derive a key, so a zero here would mean the derivation was
    // skipped or not measured.
    EXPECT_GT(stores->key_derivation_time.count(), 0);
}

TEST_F(StoreSetTest, SessionAndValuesAreReplacedAndCleared) {
    auto stores = open(passphrase);
    ASSERT_TRUE(stores);
    // No session yet is a successful read that holds nothing, not an error.
    EXPECT_FALSE(*stores->state->load_session());
    ASSERT_TRUE(stores->state->save_session(session()));
    // The second session has an empty device ID and no refresh token, so anything left over from
    // the first would show in the fields read below.
    MatrixSession second{*UserId::parse("@bruno:example.org"), "", secret("t"), std::nullopt};
    ASSERT_TRUE(stores->state->save_session(second));
    auto loaded = stores->state->load_session();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->user_id.str(), "@bruno:example.org");
    EXPECT_EQ((*loaded)->device_id, "");
    EXPECT_FALSE((*loaded)->refresh_token);
    ASSERT_TRUE(stores->state->clear_session());
    EXPECT_FALSE(*stores->state->load_session());

    ASSERT_TRUE(stores->media->put("key", bytes_of("one")));
    // An empty value is a value: it replaces "one" and is found again, unlike a key that was
    // removed.
    ASSERT_TRUE(stores->media->put("key", bytes_of("")));
    EXPECT_EQ(text_of(stores->media->get("key")), "");
    ASSERT_TRUE(stores->media->remove("key"));
    EXPECT_FALSE(*stores->media->get("key"));
    // Removing a key that is already gone succeeds, so callers need not look first.
    EXPECT_TRUE(stores->media->remove("key"));
}

// A batch is written in its own order, not the caller's: what it leaves must still be what the
// same values put one by one leave, the later of two for one key included, and beside what the
// store held before.
TEST_F(StoreSetTest, ABatchOfValuesReadsBackAsValuesPutOneByOne) {
    {
        auto stores = open(passphrase);
        ASSERT_TRUE(stores);
        ASSERT_TRUE(stores->crypto->put("kept", bytes_of("before")));
        ASSERT_TRUE(stores->crypto->put("replaced", bytes_of("old")));
        std::vector<std::string> keys;
        std::vector<std::string> values;
        for (int i = 0; i < 300; ++i) {
            keys.push_back("key " + std::to_string(i));
            values.push_back("value " + std::to_string(i));
        }
        // bytes_of only borrows, so values is filled completely before the first entry refers to
        // it; growing the vector later could move the strings away from under the views.
        std::vector<KeyedValue> batch;
        for (std::size_t i = 0; i < keys.size(); ++i)
            batch.push_back({keys[i], bytes_of(values[i])});
        // With these three the batch has 303 entries for 301 keys: "replaced" comes twice, and
        // "key 7" a second time.
        batch.push_back({"replaced", bytes_of("first")});
        batch.push_back({"key 7", bytes_of("again")});
        batch.push_back({"replaced", bytes_of("second")});
        // put_many runs inside a transaction that the caller opens and commits. The enclosing
        // block then closes the store, so the checks read what was committed to the files.
        auto transaction = stores->crypto->begin_transaction();
        ASSERT_TRUE(transaction);
        ASSERT_TRUE(stores->crypto->put_many(batch));
        ASSERT_TRUE(transaction->commit());
        ASSERT_TRUE(stores->crypto->put_many({}));
    }
    auto stores = open(passphrase);
    ASSERT_TRUE(stores);
    EXPECT_EQ(text_of(stores->crypto->get("kept")), "before");
    EXPECT_EQ(text_of(stores->crypto->get("replaced")), "second");
    EXPECT_EQ(text_of(stores->crypto->get("key 7")), "again");
    for (int i : {0, 1, 150, 299})
        EXPECT_EQ(text_of(stores->crypto->get("key " + std::to_string(i))),
                  "value " + std::to_string(i));
    EXPECT_FALSE(*stores->crypto->get("key 300"));
}

// Rows sealed away from the store's thread, and values read many at once, are the store's own:
// what one way writes the other reads, a row sealed for another store does not open, and a read
// of many sees the writes of an open transaction and leaves that transaction to its owner.
TEST_F(StoreSetTest, RowsSealedApartAndValuesReadManyAtOnceAreTheStoresOwn) {
    auto stores = open(passphrase);
    ASSERT_TRUE(stores);
    ASSERT_TRUE(stores->crypto->put("put", bytes_of("one by one")));
    // The other thread fills this vector and it is read here only after the join, which orders the
    // two without a lock.
    std::vector<SealedRow> rows;
    // Sealing needs no connection, so any thread may do it.
    std::thread([&] {
        const auto sealer = stores->crypto->kv_sealer();
        for (const auto& [key, value] : {std::pair{"sealed", "apart"}, std::pair{"later", "first"},
                                         std::pair{"later", "second"}}) {
            auto row = sealer.seal(key, bytes_of(value));
            ASSERT_TRUE(row);
            rows.push_back(std::move(*row));
        }
    }).join();
    auto foreign = stores->media->kv_sealer().seal("foreign", bytes_of("media's"));
    ASSERT_TRUE(foreign);
    rows.push_back(std::move(*foreign));
    // Writing accepts the row sealed for the media store; the mismatch comes to light when get
    // tries to open it.
    ASSERT_TRUE(stores->crypto->put_sealed(rows));
    EXPECT_EQ(text_of(stores->crypto->get("sealed")), "apart");
    EXPECT_EQ(text_of(stores->crypto->get("later")), "second");
    auto moved = stores->crypto->get("foreign");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind, ErrorKind::store_damaged);

    const auto sealer = stores->crypto->kv_sealer();
    auto hashes = [&](std::initializer_list<std::string_view> keys) {
        std::vector<KeyHash> out;
        for (const auto key : keys)
            out.push_back(*sealer.key_hash(key));
        return out;
    };
    // A missing key and a repeated one show that the answer has one place for each hash asked, in
    // the order asked: the missing key is an empty place, and "put" is answered twice.
    const auto keys = hashes({"put", "sealed", "missing", "put"});
    auto texts = [&] {
        std::vector<std::string> out;
        auto many = stores->crypto->get_many(keys);
        EXPECT_TRUE(many);
        if (many)
            for (const auto& value : *many)
                out.push_back(value ? std::string(value->view()) : "(none)");
        return out;
    };
    using Texts = std::vector<std::string>;
    EXPECT_EQ(texts(), (Texts{"one by one", "apart", "(none)", "one by one"}));
    // One row that does not open fails the whole read, although "put" alone would be fine.
    auto damaged = stores->crypto->get_many(hashes({"put", "foreign"}));
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind, ErrorKind::store_damaged);
    {
        auto transaction = stores->crypto->begin_transaction();
        ASSERT_TRUE(transaction);
        // Written but not yet committed: the read below can find it because SQLite shows a
        // connection its own open changes.
        ASSERT_TRUE(stores->crypto->put("missing", bytes_of("now")));
        EXPECT_EQ(texts(), (Texts{"one by one", "apart", "now", "one by one"}));
        // The commit would fail if get_many had ended the caller's transaction.
        ASSERT_TRUE(transaction->commit());
    }
    // Nor does it leave a transaction of its own open behind.
    EXPECT_EQ(texts(), (Texts{"one by one", "apart", "now", "one by one"}));
    // SQLite allows no transaction inside another, so beginning one shows that none was left open.
    EXPECT_TRUE(stores->crypto->begin_transaction());
}

// The account directory's check accepts nothing but single-link regular files; the store files
// and SQLite's side files must be those, and private, whatever the umask.
TEST_F(StoreSetTest, EveryFileIsAPrivateSingleLinkRegularFileUnderAnyUmask) {
    // A umask takes bits away. With 0 nothing is removed, so a wider default mode would stay wide;
    // with 0277 a file asked for as 0600 comes out as 0400. The files must reach 0600 either way.
    for (mode_t umask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(umask);
        // The directory is made before the umask changes: under 0277 it would come out as 0500,
        // and no file could be made in it.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        const mode_t old = ::umask(umask);
        auto stores = open(passphrase);
        ASSERT_TRUE(stores) << stores.error().detail;
        fill(*stores);
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            struct stat info {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
            EXPECT_TRUE(S_ISREG(info.st_mode)) << entry.path();
            EXPECT_EQ(info.st_nlink, 1u) << entry.path();
            // 07777 takes in the set-ID and sticky bits as well as the nine permission bits, so
            // none of those may be set either.
            EXPECT_EQ(info.st_mode & 07777, 0600u) << entry.path();
            ++files;
        }
        ::umask(old);
        EXPECT_EQ(files, 12u); // each store with its -wal and -shm while open
    }
}

TEST_F(StoreSetTest, AWrongSecretChangesAndCreatesNothing) {
    make_filled_set();
    // Two stores missing: a wrong secret must not make them.
    std::filesystem::remove(dir / crypto_store_file);
    std::filesystem::remove(dir / media_store_file);
    const auto before = snapshot(dir);
    // The state store and the event cache are still there, so the secret can be tried against
    // their export before anything is made.
    auto stores = open(secret("not the passphrase at all"));
    ASSERT_FALSE(stores);
    EXPECT_EQ(stores.error().kind, ErrorKind::wrong_secret);
    EXPECT_EQ(snapshot(dir), before);

    // The right one makes them again, with the cipher of the others.
    auto reopened = open(passphrase);
    ASSERT_TRUE(reopened) << reopened.error().detail;
    EXPECT_TRUE(*reopened->state->load_session());
    ASSERT_TRUE(reopened->crypto->put(event_text, bytes_of("again")));
    // Assigning an error destroys the set held so far and closes its files, so the next opening
    // starts from disk.
    reopened = std::unexpected(Error());
    EXPECT_TRUE(open(passphrase));
}

// A key opened ahead stands for the secret that opened it, for the stores whose export it came
// from and no others; opening it writes nothing.
TEST_F(StoreSetTest, AKeyOpenedAheadOpensItsOwnStoresOnly) {
    EXPECT_FALSE(open_key(passphrase, dir)) << "no store yet";
    make_filled_set();
    const auto before = snapshot(dir);
    EXPECT_FALSE(open_key(secret("not the passphrase at all"), dir));
    auto key = open_key(passphrase, dir);
    ASSERT_TRUE(key);
    EXPECT_EQ(snapshot(dir), before);

    const auto other_dir = temp / "account-2";
    std::filesystem::create_directory(other_dir);
    // A second set under the same passphrase has a cipher of its own, so its key must not fit the
    // first set.
    ASSERT_TRUE(open(passphrase, other_dir));
    auto other_key = open_key(passphrase, other_dir);
    ASSERT_TRUE(other_key);
    // The key does not belong to these stores, so the outcome rests on the secret, which is wrong
    // too; taking the key without a comparison would not end in wrong_secret.
    auto refused = open(secret("not the passphrase at all"), std::move(other_key));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::wrong_secret);
    EXPECT_EQ(snapshot(dir), before);

    // The same wrong secret now succeeds, because this key came from these stores' own export and
    // stands in for the secret.
    auto stores = open(secret("not the passphrase at all"), std::move(key));
    ASSERT_TRUE(stores) << stores.error().detail;
    EXPECT_EQ(text_of(stores->crypto->get(event_text)), token_text);
}

TEST_F(StoreSetTest, AnEmptySecretIsJustAnotherSecret) {
    auto empty = SecretBuffer();
    ASSERT_TRUE(open(empty));
    const auto before = snapshot(dir);
    // A set made with an empty secret refuses a real passphrase like any other wrong secret, and
    // is not sealed anew under it.
    EXPECT_EQ(open(passphrase).error().kind, ErrorKind::wrong_secret);
    EXPECT_EQ(snapshot(dir), before);
    EXPECT_TRUE(open(empty));
}

// A set copied while open is what a crash leaves: committed values still in the write-ahead logs.
// A wrong secret reads it without changing it; the right one finds every value.
TEST_F(StoreSetTest, ASetLeftByACrashOpensWithWhatItsLogsHold) {
    TempDir crashed;
    {
        // The set stays open while its files are copied. Closing it would fold the logs into the
        // main files and remove them, and the copies would show an orderly shutdown instead.
        auto stores = open(passphrase);
        ASSERT_TRUE(stores);
        fill(*stores);
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            std::filesystem::copy_file(entry.path(), crashed / entry.path().filename());
    }
    // Makes sure the copy really has log content to recover; without it the rest would prove
    // nothing.
    ASSERT_TRUE(std::filesystem::file_size(crashed / (std::string(state_store_file) + "-wal")) > 0);
    // With the logs' shared-memory index files and without them (a reboot may take those).
    TempDir without_index;
    for (const auto& entry : std::filesystem::directory_iterator(crashed.path()))
        if (!entry.path().string().ends_with("-shm"))
            std::filesystem::copy_file(entry.path(), without_index / entry.path().filename());
    // Both images go through the wrong secret first. The crashed one is then opened with the right
    // one below, so this pass must have left its logs usable.
    for (const auto* image : {&crashed, &without_index}) {
        const auto before = snapshot(image->path());
        auto wrong = open(secret("not the passphrase at all"), image->path());
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().kind, ErrorKind::wrong_secret) << wrong.error().detail;
        auto after = snapshot(image->path());
        // A missing index is made again; nothing else may change.
        if (image == &without_index)
            std::erase_if(after, [](const auto& entry) { return entry.first.ends_with("-shm"); });
        EXPECT_EQ(after, before);
    }

    auto stores = open(passphrase, crashed.path());
    ASSERT_TRUE(stores) << stores.error().detail;
    auto loaded = stores->state->load_session();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->access_token.view(), token_text);
    EXPECT_EQ(text_of(stores->media->get(room_text)), user_text);
}

// Every way one store file can be wrong: its code, and nothing in the directory changes (not
// even the stores that were fine, nor the missing ones).
TEST_F(StoreSetTest, ABadStoreFileGivesItsCodeAndChangesNothing) {
    make_filled_set();
    // A set with its own cipher under the same passphrase; its crypto store serves as a
    // well-formed file that does not belong.
    TempDir other;
    {
        auto foreign = open(passphrase, other.path());
        ASSERT_TRUE(foreign);
    }
    const std::string good_crypto = read_file(dir / crypto_store_file);
    // With more than two pages of 4096 bytes, cutting the file to one page loses real content.
    ASSERT_GT(good_crypto.size(), 2 * 4096u);
    // Puts the same export into all four files. A store whose export differs from the others is a
    // fault of its own, store_foreign, and would hide what is wrong with the export itself.
    const auto set_every_export = [&](const std::vector<std::uint8_t>& exported) {
        std::string hex;
        for (unsigned char c : exported) {
            static constexpr char digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 0xf];
        }
        for (auto file : store_files)
            Sqlite(dir / file).exec("UPDATE meta SET value = x'" + hex + "' WHERE name = 'cipher'");
    };
    const auto set_meta = [&](std::string_view file, const std::string& assignment) {
        Sqlite(dir / file).exec("UPDATE meta SET " + assignment);
    };
    const auto deep_export = [&] {
        std::vector<std::uint8_t> deep(10000, 0x91); // an array of one element, repeatedly
        // Nil ends the innermost array, so the bytes are well formed and merely too deep.
        deep.push_back(0xc0);
        set_every_export(deep);
    };
    const auto big_rounds = [&] {
        // The export stays as it was but for its round count. The temporary database closes at the
        // end of this statement, before set_every_export opens the same file again.
        auto exported =
            nlohmann::ordered_json::from_msgpack(Sqlite(dir / state_store_file).meta_export());
        exported["kdf_info"]["Pbkdf2ToChaCha20Poly1305"]["rounds"] = 2147483647;
        set_every_export(nlohmann::ordered_json::to_msgpack(exported));
    };

    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        ErrorKind want;
    };
    // Damage to a single file is done to the crypto store, since a damaged cache or state store is
    // set aside and made again, as the next test shows. A foreign or newer file is refused even
    // where a cache should be, as the media store and event cache cases show.
    const Case cases[] = {
        {"garbage bytes", [&] { write_file(dir / crypto_store_file, std::string(8192, 'x')); },
         ErrorKind::store_damaged},
        {"empty file", [&] { write_file(dir / crypto_store_file, ""); }, ErrorKind::store_damaged},
        {"cut to one page",
         [&] { write_file(dir / crypto_store_file, good_crypto.substr(0, 4096)); },
         ErrorKind::store_damaged},
        {"cut mid-page",
         [&] {
             write_file(dir / crypto_store_file, good_crypto.substr(0, good_crypto.size() - 100));
         },
         ErrorKind::store_damaged},
        {"pages overwritten",
         [&] {
             std::string broken = good_crypto;
             // The first 100 bytes are the SQLite file header. Keeping them gives a file that
             // still announces itself as a database while everything after is broken.
             std::fill(broken.begin() + 100, broken.end(), '\xee');
             write_file(dir / crypto_store_file, broken);
         },
         ErrorKind::store_damaged},
        {"another program's database",
         [&] {
             std::filesystem::remove(dir / media_store_file);
             Sqlite(dir / media_store_file).exec("CREATE TABLE notes(text)");
         },
         ErrorKind::store_foreign},
        {"our application id without a meta table",
         [&] {
             std::filesystem::remove(dir / media_store_file);
             // The application id alone is not enough: without the meta table the file counts as
             // another program's.
             Sqlite(dir / media_store_file)
                 .exec("PRAGMA application_id = 1347374412; CREATE TABLE notes(text)");
         },
         ErrorKind::store_foreign},
        {"another set's store",
         [&] {
             // This file is sound and opens under the same passphrase, but its cipher is not that
             // of the other three stores; comparing it with them reveals it.
             std::filesystem::copy_file(other / crypto_store_file, dir / crypto_store_file,
                                        std::filesystem::copy_options::overwrite_existing);
         },
         ErrorKind::store_foreign},
        {"no export",
         [&] { Sqlite(dir / crypto_store_file).exec("DELETE FROM meta WHERE name = 'cipher'"); },
         ErrorKind::store_damaged},
        {"version as text",
         [&] { set_meta(crypto_store_file, "value = '1' WHERE name = 'schema_version'"); },
         ErrorKind::store_damaged},
        {"newer schema",
         [&] { set_meta(event_cache_store_file, "value = 99 WHERE name = 'schema_version'"); },
         ErrorKind::store_newer_schema},
        {"newer schema with others missing",
         [&] {
             // A missing store is otherwise made on opening. The newer schema must be noticed
             // first, or the snapshot would show a new crypto store.
             std::filesystem::remove(dir / crypto_store_file);
             set_meta(state_store_file, "value = 9 WHERE name = 'schema_version'");
         },
         ErrorKind::store_newer_schema},
        {"every export nested ten thousand deep", deep_export, ErrorKind::store_damaged},
        {"every export asking for 2^31-1 rounds", big_rounds, ErrorKind::store_damaged},
    };
    TempDir saved;
    for (auto file : store_files)
        std::filesystem::copy_file(dir / file, saved / file);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        for (auto file : store_files)
            std::filesystem::copy_file(saved / file, dir / file,
                                       std::filesystem::copy_options::overwrite_existing);
        c.arrange();
        // Taken after the fault is planted, so the comparison sees what the opening does and
        // nothing else.
        const auto before = snapshot(dir);
        auto stores = open(passphrase);
        ASSERT_FALSE(stores);
        EXPECT_EQ(stores.error().kind, c.want) << stores.error().detail;
        EXPECT_EQ(snapshot(dir), before);
    }
}

// The caches and the state store hold only what the server sends again or the sealed session puts
// back: a damaged one is moved beside, never deleted, and made again empty, while the session and
// the keys stay as they were.
TEST_F(StoreSetTest, ADamagedCacheIsSetAsideAndMadeAgain) {
    make_filled_set();
    TempDir saved;
    for (auto file : store_files)
        std::filesystem::copy_file(dir / file, saved / file);
    const std::string good_cache = read_file(saved / event_cache_store_file);

    struct Case {
        std::string_view name;
        std::string_view file;
        std::string content;
        std::vector<std::string_view> earlier_copies; // names already taken beside
        // Where the damaged file must end up: the first free name of .damaged, .damaged-2,
        // .damaged-3. With the first two taken the third is used, and the earlier copies keep
        // their content.
        std::string_view aside;
    };
    const Case cases[] = {
        {"event cache of garbage",
         event_cache_store_file,
         std::string(8192, 'x'),
         {},
         "event-cache.sqlite3.damaged"},
        {"empty media store", media_store_file, "", {}, "media.sqlite3.damaged"},
        {"event cache cut to one page",
         event_cache_store_file,
         good_cache.substr(0, 4096),
         {},
         "event-cache.sqlite3.damaged"},
        {"earlier copies kept",
         media_store_file,
         "not a database",
         {"media.sqlite3.damaged", "media.sqlite3.damaged-2"},
         "media.sqlite3.damaged-3"},
        // The session it holds is put back from the sealed session at every restore, and the
        // rooms come again with the next sync.
        {"state store of garbage",
         state_store_file,
         std::string(8192, 'x'),
         {},
         "state.sqlite3.damaged"},
        {"empty state store", state_store_file, "", {}, "state.sqlite3.damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // Empties the directory, set-aside copies too; one left from the case before would push
        // this case's copy on to the next number.
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            std::filesystem::remove(entry.path());
        for (auto file : store_files)
            std::filesystem::copy_file(saved / file, dir / file);
        for (auto earlier : c.earlier_copies)
            write_file(dir / earlier, "earlier");
        write_file(dir / c.file, c.content);
        // The log must travel with its database: left under the old name, it would lie beside the
        // new file as if it belonged to it.
        write_file(dir / (std::string(c.file) + "-wal"), "its log");

        auto stores = open(passphrase);
        ASSERT_TRUE(stores) << stores.error().detail;
        EXPECT_EQ(read_file(dir / c.aside), c.content);
        EXPECT_EQ(read_file(dir / (std::string(c.aside) + "-wal")), "its log");
        for (auto earlier : c.earlier_copies)
            EXPECT_EQ(read_file(dir / earlier), "earlier") << earlier;
        // Both sides are booleans: a session must be there unless the state store was the damaged
        // one, which comes back empty.
        EXPECT_EQ(*stores->state->load_session() != std::nullopt, c.file != state_store_file);
        EXPECT_EQ(text_of(stores->crypto->get(event_text)), token_text);
        // Picks the store under test out of whichever set is given, as it is needed for this set
        // and again for the reopened one.
        const auto cache_of = [&](StoreSet& set) -> SealedKeyValueStore& {
            if (c.file == media_store_file)
                return *set.media;
            if (c.file == state_store_file)
                return *set.state;
            return *set.event_cache;
        };
        auto& cache = cache_of(*stores);
        // This is the key that fill wrote into that store, so finding nothing shows that the old
        // content is gone, not that the key was wrong.
        const std::string_view key = c.file == event_cache_store_file ? event_text : room_text;
        EXPECT_FALSE(*cache.get(key));
        ASSERT_TRUE(cache.put(key, bytes_of("again")));
        // Closes the set, so the second opening has to accept the remade store as one of the set
        // and read its value from disk.
        stores = std::unexpected(Error());
        auto reopened = open(passphrase);
        ASSERT_TRUE(reopened) << reopened.error().detail;
        EXPECT_EQ(text_of(cache_of(*reopened).get(key)), "again");
    }

    // A wrong secret moves nothing, not even the damaged cache.
    for (auto file : store_files)
        std::filesystem::copy_file(saved / file, dir / file,
                                   std::filesystem::copy_options::overwrite_existing);
    // Damage and a wrong secret together: the intact stores have to settle the secret before the
    // damaged file may be moved.
    write_file(dir / event_cache_store_file, "damaged");
    const auto before = snapshot(dir);
    auto refused = open(secret("not the passphrase at all"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::wrong_secret);
    EXPECT_EQ(snapshot(dir), before);
}

// After a failed opening, the files tell damage from a wrong secret only when an intact store's
// export answers the secret; reading them changes nothing.
TEST_F(StoreSetTest, AFailedOpeningToldApartWithoutWriting) {
    make_filled_set();
    TempDir saved;
    for (auto file : store_files)
        std::filesystem::copy_file(dir / file, saved / file);

    struct Case {
        std::string_view name;
        std::vector<std::string_view> damaged_files;
        std::string_view secret;
        // Names the damaged crypto store; a damaged cache gives nothing here, since an opening
        // mends it by setting it aside.
        std::optional<std::string_view> damaged;
        // Three answers: the secret opens an intact store, it does not, or, when empty, there was
        // no intact store to try it on.
        std::optional<bool> secret_opens;
    };
    const Case cases[] = {
        {"damaged crypto store", {crypto_store_file}, passphrase_text, crypto_store_file, true},
        {"damaged crypto store, wrong secret",
         {crypto_store_file},
         "not the passphrase at all",
         crypto_store_file,
         false},
        {"sound stores, wrong secret", {}, "not the passphrase at all", std::nullopt, false},
        {"sound stores", {}, passphrase_text, std::nullopt, true},
        {"a damaged cache is no damage that stays",
         {media_store_file},
         passphrase_text,
         std::nullopt,
         true},
        {"every store damaged", store_files_vector(), passphrase_text, crypto_store_file,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        for (auto file : store_files)
            std::filesystem::copy_file(saved / file, dir / file,
                                       std::filesystem::copy_options::overwrite_existing);
        for (auto file : c.damaged_files)
            write_file(dir / file, std::string(8192, 'x'));
        const auto before = snapshot(dir);
        const StoreDiagnosis told = testing::run_awaitable(
            io, diagnose_store_set(dir, secret(c.secret), pool.get_executor()));
        EXPECT_EQ(told.damaged, c.damaged);
        EXPECT_EQ(told.secret_opens, c.secret_opens);
        EXPECT_EQ(snapshot(dir), before);
    }
    // A directory without stores has no damage and nothing to try the secret on, so both answers
    // stay empty.
    for (auto file : store_files)
        std::filesystem::remove(dir / file);
    const StoreDiagnosis empty =
        testing::run_awaitable(io, diagnose_store_set(dir, passphrase, pool.get_executor()));
    EXPECT_EQ(empty.damaged, std::nullopt);
    EXPECT_EQ(empty.secret_opens, std::nullopt);
}

// Another program with the files but not the keys moves sealed values around: each is bound to
// its store, its table and its row, so a moved value does not open.
TEST_F(StoreSetTest, SealedValuesCannotBeMovedToAnotherRowTableOrStore) {
    make_filled_set();
    // Opens, writes and closes within the call, so the SQL below works on files that no store has
    // open.
    auto put_values = [&] {
        auto stores = open(passphrase);
        ASSERT_TRUE(stores);
        ASSERT_TRUE(stores->media->put("first", bytes_of("one")));
        ASSERT_TRUE(stores->media->put("second", bytes_of("two")));
        ASSERT_TRUE(stores->event_cache->put("first", bytes_of("three")));
    };
    put_values();
    {
        // Equal keys hash alike in every store of the set: "first" of the event cache over
        // "first" of the media store.
        Sqlite media(dir / media_store_file);
        media.exec("ATTACH DATABASE '" + (dir / event_cache_store_file).string() + "' AS events");
        // "first" is the one key the two stores share: media holds room_text, "first" and
        // "second", the event cache event_text and "first". So one row changes and the others
        // stay.
        media.exec("UPDATE main.kv SET value = (SELECT value FROM events.kv WHERE events.kv.key "
                   "= main.kv.key) WHERE key IN (SELECT key FROM events.kv)");
        media.exec("DETACH DATABASE events");
        // Copies the state store's one ordinary value into its session table: same store, same
        // cipher, another table.
        Sqlite(dir / state_store_file).exec("UPDATE session SET value = (SELECT value FROM kv)");
    }
    {
        auto stores = open(passphrase);
        ASSERT_TRUE(stores);
        // The value is intact and the cipher is right; the place it was sealed for is what does
        // not match.
        auto moved = stores->media->get("first");
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().kind, ErrorKind::store_damaged);
        EXPECT_EQ(text_of(stores->media->get("second")), "two");
        auto session = stores->state->load_session();
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().kind, ErrorKind::store_damaged);
        // Writes a good value over the moved one, so all three rows open again before the next
        // change.
        ASSERT_TRUE(stores->media->put("first", bytes_of("one")));
    }

    // Within one table: every row takes the value of one of them; only that one still opens.
    Sqlite(dir / media_store_file)
        .exec("UPDATE kv SET value = (SELECT value FROM kv ORDER BY key LIMIT 1)");
    auto stores = open(passphrase);
    ASSERT_TRUE(stores);
    // Which row comes first in key order depends on the hashes under this set's cipher, so the
    // number that open is checked and not which one.
    int opened = 0;
    for (auto key : {room_text, std::string_view("first"), std::string_view("second")}) {
        auto value = stores->media->get(key);
        if (value)
            ++opened;
        else
            EXPECT_EQ(value.error().kind, ErrorKind::store_damaged);
    }
    EXPECT_EQ(opened, 1);
}

// Nothing an attacker with the files could read: not in any table as SQLite gives it, not in the
// raw bytes of any file, the write-ahead logs of open stores included.
TEST_F(StoreSetTest, NoIdentifierOrSecretIsStoredInTheClear) {
    auto stores = open(passphrase);
    ASSERT_TRUE(stores);
    fill(*stores);
    // Adds the user ID as a key and the refresh token as an ordinary value, which fill does not
    // do.
    ASSERT_TRUE(stores->state->put(user_text, bytes_of(refresh_text)));

    // The fragments anna, elephant and giraffe catch an ID stored in part or without its server
    // name. The passphrase is searched for too, although no store was given it as a value.
    const std::string_view needles[] = {
        user_text,  "anna",     device_text, token_text,    refresh_text,    room_text,
        "elephant", event_text, "giraffe",   password_text, passphrase_text,
    };
    auto search = [&](std::string_view where, const std::string& haystack) {
        for (auto needle : needles)
            EXPECT_EQ(haystack.find(needle), std::string::npos) << needle << " in " << where;
    };
    // Guards the test itself: without a log file among the entries, the search over the open
    // stores would cover less than it claims.
    bool saw_wal = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        search(entry.path().filename().string(), read_file(entry.path()));
        saw_wal = saw_wal || entry.path().string().ends_with("-wal");
    }
    EXPECT_TRUE(saw_wal);
    *stores = StoreSet();
    for (auto file : store_files) {
        search(std::string(file) + " after closing", read_file(dir / file));
        // SQLite may split a long value over several pages; read through the library, each value
        // is whole again.
        search(std::string(file) + " through SQLite", Sqlite(dir / file).dump());
    }
}

} // namespace
} // namespace pomeli::mx
