// Opening the four stores of an account directory: everything that could refuse the opening is
// read first without writing, then the key is derived once, and only then are missing stores made
// and existing ones opened for writing.
#include "matrix-client/src/store/store_set.hpp"

#include "matrix-client/src/core/blocking.hpp"
#include "matrix-client/src/store/crypto_store.hpp"
#include "matrix-client/src/store/event_cache_store.hpp"
#include "matrix-client/src/store/media_store.hpp"
#include "matrix-client/src/store/state_store.hpp"
#include "matrix-client/src/store/store_cipher.hpp"
#include "matrix-client/src/store/store_database.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {

StoreSet::StoreSet() = default;
StoreSet::StoreSet(StoreSet&&) noexcept = default;
StoreSet& StoreSet::operator=(StoreSet&&) noexcept = default;
StoreSet::~StoreSet() = default;

namespace {

namespace asio = boost::asio;

// The cipher the stores are opened with, and the export every one of them keeps.
struct OpenedCipher {
    StoreCipher cipher;
    std::vector<std::uint8_t> cipher_export;
};

// Runs on the blocking executor: the one key derivation of the opening. An existing export is
// opened; with no store at all, a new cipher is made and exported.
std::expected<OpenedCipher, Error> derive(std::optional<std::vector<std::uint8_t>> existing,
                                          const SecretBuffer& secret) {
    if (existing) {
        auto cipher = import_store_cipher(*existing, secret);
        if (!cipher)
            return std::unexpected(cipher.error());
        return OpenedCipher{std::move(*cipher), std::move(*existing)};
    }
    auto cipher = StoreCipher::generate(system_random);
    if (!cipher)
        return std::unexpected(cipher.error());
    auto exported = export_store_cipher(*cipher, secret, system_random);
    if (!exported)
        return std::unexpected(exported.error());
    return OpenedCipher{std::move(*cipher), std::move(*exported)};
}

// The caches hold only what the server gives again, and the state store too: its session is put
// back from the sealed session at every restore, its rooms and sync positions come with the next
// sync. The crypto store holds what nothing gives back (this device's keys), so it is never set
// aside.
bool rebuildable(const StoreSchema& schema) {
    return &schema != &crypto_store_schema();
}

// Moves a damaged store, with the -wal and -shm files that belong to it, to the first free name
// "<file>.damaged", "<file>.damaged-2", ...; nothing is overwritten, so an earlier copy stays.
std::expected<void, Error> set_aside(const std::filesystem::path& dir, const StoreSchema& schema) {
    const std::string file(schema.file_name);
    for (int n = 1; n <= 100; ++n) {
        const std::string aside = file + ".damaged" + (n == 1 ? "" : "-" + std::to_string(n));
        if (::renameat2(AT_FDCWD, (dir / file).c_str(), AT_FDCWD, (dir / aside).c_str(),
                        RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                continue;
            return std::unexpected(Error::make(
                ErrorKind::store_io, file + " could not be set aside: " + std::strerror(errno)));
        }
        for (const char* suffix : {"-wal", "-shm"}) {
            if (::renameat2(AT_FDCWD, (dir / (file + suffix)).c_str(), AT_FDCWD,
                            (dir / (aside + suffix)).c_str(), RENAME_NOREPLACE) != 0 &&
                errno != ENOENT)
                return std::unexpected(Error::make(
                    ErrorKind::store_io,
                    file + suffix + " could not be set aside: " + std::strerror(errno)));
        }
        return {};
    }
    return std::unexpected(Error::make(ErrorKind::store_io, file + ": too many damaged copies"));
}

asio::awaitable<StoreDiagnosis> diagnose(std::filesystem::path dir, SecretBuffer secret,
                                         asio::any_io_executor blocking) {
    StoreDiagnosis told;
    std::optional<std::vector<std::uint8_t>> existing_export;
    bool exports_agree = true;
    for (const StoreSchema* schema : {&state_store_schema(), &crypto_store_schema(),
                                      &event_cache_store_schema(), &media_store_schema()}) {
        auto check = inspect_store_file(dir, *schema);
        if (!check) {
            if (check.error().kind == ErrorKind::store_damaged && !rebuildable(*schema) &&
                !told.damaged)
                told.damaged = schema->file_name;
            continue;
        }
        if (!*check)
            continue;
        if (!existing_export)
            existing_export = (*check)->cipher_export;
        else if (*existing_export != (*check)->cipher_export)
            exports_agree = false;
    }
    if (!existing_export || !exports_agree)
        co_return told;
    try {
        auto derivation = run_blocking_on(
            blocking, [existing = std::move(*existing_export), secret = std::move(secret)] {
                auto imported = import_store_cipher(existing, secret);
                if (imported)
                    return std::optional<bool>(true);
                if (imported.error().kind == ErrorKind::wrong_secret)
                    return std::optional<bool>(false);
                return std::optional<bool>();
            });
        told.secret_opens = co_await std::move(derivation);
    } catch (const std::exception&) {
        // Not tried: nothing is said about the secret.
    }
    co_return told;
}

asio::awaitable<std::optional<StoreKey>> open_key(std::filesystem::path dir, SecretBuffer secret,
                                                  asio::any_io_executor blocking) {
    std::optional<std::vector<std::uint8_t>> existing_export;
    for (const StoreSchema* schema : {&state_store_schema(), &crypto_store_schema(),
                                      &event_cache_store_schema(), &media_store_schema()}) {
        auto check = inspect_store_file(dir, *schema);
        if (!check)
            co_return std::nullopt;
        if (!*check)
            continue;
        if (!existing_export)
            existing_export = (*check)->cipher_export;
        else if (*existing_export != (*check)->cipher_export)
            co_return std::nullopt;
    }
    if (!existing_export)
        co_return std::nullopt;
    try {
        auto derivation =
            run_blocking_on(blocking,
                            [existing = std::move(*existing_export),
                             secret = std::move(secret)]() mutable -> std::optional<StoreKey> {
                                auto imported = import_store_cipher(existing, secret);
                                if (!imported)
                                    return std::nullopt;
                                return StoreKey{std::move(existing), std::move(*imported)};
                            });
        co_return co_await std::move(derivation);
    } catch (const boost::system::system_error& error) {
        // Our own cancellation goes on up; a job that failed leaves the judging to the opening.
        if (error.code() == asio::error::operation_aborted)
            throw;
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

asio::awaitable<std::expected<StoreSet, Error>> open_stores(std::filesystem::path dir,
                                                            SecretBuffer secret,
                                                            asio::any_io_executor blocking,
                                                            std::optional<StoreKey> key) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        co_return std::unexpected(Error::make(ErrorKind::store_io, "no store directory"));

    const std::array<const StoreSchema*, 4> schemas = {
        &state_store_schema(), &crypto_store_schema(), &event_cache_store_schema(),
        &media_store_schema()};
    // Nothing is written until every existing file has been read and the secret has opened
    // their export: a wrong secret, or a file that is not as it should be, changes nothing.
    std::array<std::optional<StoreFileCheck>, 4> found;
    std::array<bool, 4> damaged_cache{};
    for (std::size_t i = 0; i < schemas.size(); ++i) {
        auto check = inspect_store_file(dir, *schemas[i]);
        if (!check && check.error().kind == ErrorKind::store_damaged && rebuildable(*schemas[i])) {
            damaged_cache[i] = true;
            continue;
        }
        if (!check)
            co_return std::unexpected(check.error());
        found[i] = std::move(*check);
    }
    std::optional<std::vector<std::uint8_t>> existing_export;
    for (const auto& check : found) {
        if (!check)
            continue;
        if (!existing_export)
            existing_export = check->cipher_export;
        else if (*existing_export != check->cipher_export)
            co_return std::unexpected(Error::make(
                ErrorKind::store_foreign, "stores of one directory hold different cipher exports"));
    }

    const auto started = std::chrono::steady_clock::now();
    std::expected<OpenedCipher, Error> opened =
        std::unexpected(Error::make(ErrorKind::store_io, "key derivation did not run"));
    if (key && existing_export && key->cipher_export == *existing_export) {
        opened = OpenedCipher{std::move(key->cipher), std::move(*existing_export)};
    } else {
        try {
            // Named, not built inside the co_await: GCC 12 may destroy such temporaries twice, and
            // this one owns the secret.
            auto derivation = run_blocking_on(blocking, [existing = std::move(existing_export),
                                                         secret = std::move(secret)]() mutable {
                return derive(std::move(existing), secret);
            });
            opened = co_await std::move(derivation);
        } catch (const boost::system::system_error& error) {
            if (error.code() == asio::error::operation_aborted)
                co_return std::unexpected(
                    Error::make(ErrorKind::cancelled, "store opening cancelled"));
            co_return std::unexpected(Error::make(ErrorKind::store_io, error.what()));
        } catch (const std::exception& error) {
            co_return std::unexpected(Error::make(ErrorKind::store_io, error.what()));
        }
    }
    const auto derivation_time = std::chrono::steady_clock::now() - started;
    if (!opened)
        co_return std::unexpected(opened.error());
    const auto cipher = std::make_shared<const StoreCipher>(std::move(opened->cipher));
    const auto& cipher_export = opened->cipher_export;

    std::array<std::optional<StoreDatabase>, 4> databases;
    for (std::size_t i = 0; i < schemas.size(); ++i) {
        if (damaged_cache[i])
            if (auto moved = set_aside(dir, *schemas[i]); !moved)
                co_return std::unexpected(moved.error());
        if (!found[i])
            if (auto made = create_store_file(dir, *schemas[i], cipher_export); !made)
                co_return std::unexpected(made.error());
        auto database = StoreDatabase::open(dir, *schemas[i], cipher_export, cipher);
        if (!database)
            co_return std::unexpected(database.error());
        databases[i].emplace(std::move(*database));
    }

    StoreSet set;
    set.state = std::make_unique<StateStore>(std::move(*databases[0]));
    set.crypto = std::make_unique<CryptoStore>(std::move(*databases[1]));
    set.event_cache = std::make_unique<EventCacheStore>(std::move(*databases[2]));
    set.media = std::make_unique<MediaStore>(std::move(*databases[3]));
    set.key_derivation_time = std::chrono::duration_cast<std::chrono::nanoseconds>(derivation_time);
    co_return set;
}

} // namespace

asio::awaitable<std::expected<StoreSet, Error>> open_store_set(std::filesystem::path dir,
                                                               const SecretBuffer& secret,
                                                               asio::any_io_executor blocking) {
    // Not a coroutine itself: the copy is made at the call, so the caller's buffer may go as
    // soon as this returns.
    return open_stores(std::move(dir), SecretBuffer::copy_of(secret.bytes()), std::move(blocking),
                       std::nullopt);
}

asio::awaitable<std::expected<StoreSet, Error>> open_store_set(std::filesystem::path dir,
                                                               const SecretBuffer& secret,
                                                               asio::any_io_executor blocking,
                                                               std::optional<StoreKey> key) {
    return open_stores(std::move(dir), SecretBuffer::copy_of(secret.bytes()), std::move(blocking),
                       std::move(key));
}

asio::awaitable<std::optional<StoreKey>> open_store_key(std::filesystem::path dir,
                                                        const SecretBuffer& secret,
                                                        asio::any_io_executor blocking) {
    return open_key(std::move(dir), SecretBuffer::copy_of(secret.bytes()), std::move(blocking));
}

asio::awaitable<StoreDiagnosis> diagnose_store_set(std::filesystem::path dir,
                                                   const SecretBuffer& secret,
                                                   asio::any_io_executor blocking) {
    return diagnose(std::move(dir), SecretBuffer::copy_of(secret.bytes()), std::move(blocking));
}

} // namespace pomeli::mx
