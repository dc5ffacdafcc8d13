// The store cipher: the two keys that protect an account's local data (the sealed session record
// and the four SQLite stores), their export under the store secret, and the sealing and keyed
// hashing every store value and identifier key goes through.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pomeli::mx {

// What an export is written with. Reading accepts fewer or more rounds, up to a bound: a file
// asking for billions of rounds would keep one unlock attempt busy for many minutes.
#ifdef POMELI_CHEAP_STORE_KDF
inline constexpr std::uint32_t store_cipher_kdf_rounds = 1;
#else
inline constexpr std::uint32_t store_cipher_kdf_rounds = 200000;
#endif
inline constexpr std::uint64_t store_cipher_max_kdf_rounds = 1000000;

// Fills the span with random bytes; false when no randomness can be had. The system's generator
// outside tests.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;
bool system_random(std::span<std::uint8_t> out);

// The random nonce in front of every sealed value.
inline constexpr std::size_t store_cipher_nonce_bytes = 24;

// A keyed hash of an identifier, as key columns hold it.
using KeyHash = std::array<std::uint8_t, 32>;

// The store cipher: an encryption key and a MAC key seed, 32 bytes each, wiped when dropped.
class StoreCipher {
  public:
    // store_io when no randomness can be had.
    static std::expected<StoreCipher, Error> generate(const RandomFill& random);
    // 64 bytes: encryption, then MAC seed. A cipher made of other keys exports, seals, opens and
    // hashes nothing.
    static StoreCipher from_keys(SecretBuffer keys);

    std::span<const std::uint8_t> encryption_key() const { return keys_.bytes().first(32); }
    std::span<const std::uint8_t> mac_key_seed() const { return keys_.bytes().subspan(32, 32); }
    std::span<const std::uint8_t> key_bytes() const { return keys_.bytes(); }

    // XChaCha20-Poly1305 under the encryption key with a fresh random nonce: the nonce, then the
    // ciphertext and its tag. `associated` is authenticated, not stored: a value opens only with
    // the same associated data, so a store binds each value to its row. store_io when no
    // randomness can be had, invalid_input for a cipher not made of 64 key bytes.
    std::expected<std::vector<std::uint8_t>, Error>
    seal(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> associated,
         const RandomFill& random = system_random) const;
    // The plain value, or nothing when it was not sealed by this cipher for this associated data.
    std::optional<SecretBuffer> open(std::span<const std::uint8_t> sealed,
                                     std::span<const std::uint8_t> associated) const;

    // BLAKE2b keyed by the MAC key seed: equal identifiers give equal hashes, and nobody without
    // the keys can tell which identifier a hash stands for.
    std::optional<KeyHash> keyed_hash(std::string_view text) const;
    // A 32-byte key for one purpose (the key that pickles crypto state), derived from the
    // encryption key: it stays the same for as long as the store does, and knowing it tells
    // nothing of the cipher's keys or of the key of any other purpose.
    std::optional<SecretBuffer> derived_key(std::string_view purpose) const;

  private:
    explicit StoreCipher(SecretBuffer keys) : keys_(std::move(keys)) {}
    SecretBuffer keys_;
};

// The cipher's keys encrypted under the secret (PBKDF2-HMAC-SHA-256, XChaCha20-Poly1305), as the
// MessagePack export. Slow (the key derivation): run it on a blocking executor.
// Failures: invalid_input (the cipher's keys are not 64 bytes), store_io.
std::expected<std::vector<std::uint8_t>, Error> export_store_cipher(const StoreCipher& cipher,
                                                                    const SecretBuffer& secret,
                                                                    const RandomFill& random);
// Reads the export (MessagePack, or the same structure as JSON) and decrypts the keys. Slow, as
// above. Failures: store_damaged (not an export, or one whose round count is out of bounds; found
// before any derivation), wrong_secret (the keys do not decrypt under this secret), store_io.
std::expected<StoreCipher, Error> import_store_cipher(std::span<const std::uint8_t> export_,
                                                      const SecretBuffer& secret);

} // namespace pomeli::mx
