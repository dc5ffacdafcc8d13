// Sealing and unsealing the session record of an account store: the only place that turns a
// passphrase into the key that protects `session.sealed`.
#pragma once

#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/store/store_cipher.hpp"
#include "zidaru-zozado/src/profile/account_store.hpp"
#include "zidaru-zozado/src/profile/store_failure.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

namespace pomeli::engine {

inline constexpr std::uint32_t sealed_kdf_rounds = mx::store_cipher_kdf_rounds;
inline constexpr std::size_t sealed_file_limit = 1048576;
inline constexpr std::size_t min_passphrase_chars = 16;

// The complete bytes of a `session.sealed` for `value` sealed for account `account`.
std::expected<std::vector<std::uint8_t>, StoreFailure>
build_sealed_file(std::uint64_t account, const nlohmann::json& value,
                  const mx::SecretBuffer& passphrase, const mx::RandomFill& random);

// Decrypts the payload into the inner record. Failures: payload_unreadable (11),
// payload_undecryptable (12), payload_version (13).
std::expected<nlohmann::json, StoreFailure>
open_sealed_payload(const mx::StoreCipher& cipher, std::span<const std::uint8_t> payload);

// Writes the file through the open `session.pending`, flushes it, links it to `session.sealed`
// (never replacing one) and flushes the directory. Failures: io (1), exists (4).
StoreResult link_sealed_file(int pending_fd, std::span<const std::uint8_t> bytes,
                             const std::filesystem::path& pending_path, const AccountStore& store);

// Seals `value` into the store's `session.sealed`. Blocking and slow (the key derivation): run it
// on the blocking pool. The passphrase stays the caller's to wipe.
// Failures: not_private (0), io (1), sealed_unreadable (2), exists (4), short_passphrase (5).
StoreResult seal_session(const AccountStore& store, const mx::SecretBuffer& passphrase,
                         const nlohmann::json& value);
StoreResult seal_session(const AccountStore& store, const mx::SecretBuffer& passphrase,
                         const nlohmann::json& value, const mx::RandomFill& random);
// The same for a value whose members must keep their order in the sealed record.
StoreResult seal_session(const AccountStore& store, const mx::SecretBuffer& passphrase,
                         const nlohmann::ordered_json& value);

// The sealed session's key made ahead of the record it will seal: a fresh store cipher and its
// export under the passphrase. Making it is the slow part of a seal, and needs nothing but the
// passphrase, so it can run while the record is still being obtained. One sealer seals one file.
struct SessionSealer {
    mx::StoreCipher cipher;
    std::vector<std::uint8_t> cipher_export;
};

// Blocking and slow (the key derivation): run it on the blocking pool.
// Failures: sealed_unreadable (2), short_passphrase (5).
std::expected<SessionSealer, StoreFailure> make_session_sealer(const mx::SecretBuffer& passphrase,
                                                               const mx::RandomFill& random);
// Seals `value` with a key made ahead; quick, but it writes and flushes a file.
// Failures: not_private (0), io (1), sealed_unreadable (2), exists (4).
StoreResult seal_session(const AccountStore& store, const SessionSealer& sealer,
                         const nlohmann::ordered_json& value);

// Reads back the sealed value (null when the record holds none). Blocking and slow, as above.
// Failures: not_private (0), io (1), sealed_unreadable (2), wrong_account (3).
std::expected<nlohmann::json, StoreFailure> unseal_session(const AccountStore& store,
                                                           const mx::SecretBuffer& passphrase);

} // namespace pomeli::engine
