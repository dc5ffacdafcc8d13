// The four SQLite stores of one account directory, opened together under the store secret: one
// cipher for all four, its export kept in every store, its key derived once.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/store/store_cipher.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace pomeli::mx {

inline constexpr std::string_view state_store_file = "state.sqlite3";
inline constexpr std::string_view crypto_store_file = "crypto.sqlite3";
inline constexpr std::string_view event_cache_store_file = "event-cache.sqlite3";
inline constexpr std::string_view media_store_file = "media.sqlite3";

class StateStore;
class CryptoStore;
class EventCacheStore;
class MediaStore;

struct StoreSet {
    std::unique_ptr<StateStore> state;
    std::unique_ptr<CryptoStore> crypto;
    std::unique_ptr<EventCacheStore> event_cache;
    std::unique_ptr<MediaStore> media;
    // How long the opening waited for the key derivation, for benchmarks and logs.
    std::chrono::nanoseconds key_derivation_time{0};

    StoreSet();
    StoreSet(StoreSet&&) noexcept;
    StoreSet& operator=(StoreSet&&) noexcept;
    ~StoreSet(); // closes the four connections
};

// Opens the four stores of `dir` under `secret`, creating those that are missing. The secret is
// copied before the first suspension. Key derivation runs on `blocking`; SQLite runs on the
// caller's executor (one connection per store). A wrong secret fails with wrong_secret and writes
// nothing (no file created, none changed). Once the secret is known good, a damaged state store,
// event cache or media store is moved beside under "<file>.damaged" (a number added when that
// name is taken) and made again empty, to be filled from the server (the state store's session is
// put back by the restore).
// Failures: wrong_secret, store_damaged (crypto store), store_foreign, store_newer_schema (each
// leaving every file as it was), store_io, cancelled.
boost::asio::awaitable<std::expected<StoreSet, Error>>
open_store_set(std::filesystem::path dir, const SecretBuffer& secret,
               boost::asio::any_io_executor blocking);

// The key of the stores a directory already holds, opened from the export they keep before the
// stores themselves are, so that its derivation can run beside other work.
struct StoreKey {
    std::vector<std::uint8_t> cipher_export;
    StoreCipher cipher;
};

// Reads the stores of `dir` without writing anything and opens their key under `secret` on
// `blocking`. Nothing when there is no store yet, when they disagree or are damaged, or when the
// secret does not open their export: the opening then judges the files itself.
boost::asio::awaitable<std::optional<StoreKey>>
open_store_key(std::filesystem::path dir, const SecretBuffer& secret,
               boost::asio::any_io_executor blocking);

// open_store_set with a key opened ahead: used when it is the key of the export the stores keep
// at the opening, which then derives nothing; otherwise the opening derives as above.
boost::asio::awaitable<std::expected<StoreSet, Error>>
open_store_set(std::filesystem::path dir, const SecretBuffer& secret,
               boost::asio::any_io_executor blocking, std::optional<StoreKey> key);

// What the files of `dir` say after a failed opening, read without writing anything.
struct StoreDiagnosis {
    // The store that is damaged and cannot be made again (the crypto store), when one is.
    std::optional<std::string_view> damaged;
    // Whether the secret opens the cipher export the intact stores keep; nothing when none of
    // them keeps one, or they disagree, or it could not be tried.
    std::optional<bool> secret_opens;
};

// The key derivation runs on `blocking`; the secret is copied before the first suspension.
boost::asio::awaitable<StoreDiagnosis> diagnose_store_set(std::filesystem::path dir,
                                                          const SecretBuffer& secret,
                                                          boost::asio::any_io_executor blocking);

} // namespace pomeli::mx
