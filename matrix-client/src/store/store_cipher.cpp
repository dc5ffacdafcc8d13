// The store cipher and its export: PBKDF2-HMAC-SHA-256 turns the secret into the key that seals
// the cipher's two keys with XChaCha20-Poly1305, written as MessagePack.
// The low-level SHA-256 interface is deprecated in favour of EVP, whose contexts cannot be copied
// without an allocation; the key derivation below needs a copy per round.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "matrix-client/src/store/store_cipher.hpp"

#include "matrix-client/src/core/json_limits.hpp"
#include "matrix-client/src/core/json_values.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <limits>
#include <string>

namespace pomeli::mx {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kdf_variant = "Pbkdf2ToChaCha20Poly1305";
constexpr std::string_view cipher_variant = "ChaCha20Poly1305";
constexpr std::size_t key_size = 32;
constexpr std::size_t salt_size = 32;
constexpr std::size_t nonce_size = store_cipher_nonce_bytes;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t cipher_keys_size = 64;
static_assert(nonce_size == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES && tag_size == 16);
static_assert(store_cipher_max_kdf_rounds <= std::numeric_limits<int>::max(),
              "PBKDF2 takes its round count as an int");

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The single entry of a map that stands for an enumeration variant with fields.
const ordered_json* variant(const ordered_json& value, std::string_view name) {
    if (!value.is_object() || value.size() != 1)
        return nullptr;
    return json_member(value, name);
}

// PBKDF2-HMAC-SHA-256 with one output block, the same function as OpenSSL's PKCS5_PBKDF2_HMAC.
// That one copies a whole HMAC context (three provider digest contexts, each allocated) every
// round, which costs twice the hashing itself. Here the inner and outer pads are hashed once and
// each round resumes from a copy of their state: the low-level SHA-256 state is a plain struct,
// so a round allocates nothing and is just its two compressions.
std::optional<SecretBuffer> derive_key(const SecretBuffer& secret,
                                       std::span<const std::uint8_t> salt, std::uint32_t rounds) {
    static_assert(key_size == SHA256_DIGEST_LENGTH, "one SHA-256 block of output");
    constexpr std::size_t block = SHA256_CBLOCK;
    if (rounds < 1)
        return std::nullopt;

    struct State {
        SHA256_CTX inner, outer, work;
        std::uint8_t pad[block];
        std::uint8_t round[key_size];
        ~State() { OPENSSL_cleanse(this, sizeof *this); }
    } state{};
    if (secret.size() > block)
        SHA256(secret.data(), secret.size(), state.pad);
    else if (!secret.empty())
        std::copy(secret.data(), secret.data() + secret.size(), state.pad);
    const auto start = [&](SHA256_CTX& context, std::uint8_t mask) {
        for (auto& byte : state.pad)
            byte ^= mask;
        SHA256_Init(&context);
        SHA256_Update(&context, state.pad, block);
        for (auto& byte : state.pad)
            byte ^= mask;
    };
    start(state.inner, 0x36);
    start(state.outer, 0x5c);

    const auto hmac = [&](std::span<const std::uint8_t> first,
                          std::span<const std::uint8_t> second) {
        state.work = state.inner;
        SHA256_Update(&state.work, first.data(), first.size());
        SHA256_Update(&state.work, second.data(), second.size());
        SHA256_Final(state.round, &state.work);
        state.work = state.outer;
        SHA256_Update(&state.work, state.round, key_size);
        SHA256_Final(state.round, &state.work);
    };
    SecretBuffer key(key_size);
    key.resize(key_size);
    const std::uint8_t index[4] = {0, 0, 0, 1};
    hmac(salt, index);
    std::copy(std::begin(state.round), std::end(state.round), key.data());
    for (std::uint32_t i = 1; i < rounds; ++i) {
        hmac(state.round, {});
        for (std::size_t j = 0; j < key_size; ++j)
            key.data()[j] ^= state.round[j];
    }
    return key;
}

std::vector<std::uint8_t> encrypt(std::span<const std::uint8_t> plain,
                                  std::span<const std::uint8_t> associated,
                                  std::span<const std::uint8_t> nonce,
                                  std::span<const std::uint8_t> key) {
    std::vector<std::uint8_t> sealed(plain.size() + tag_size);
    unsigned long long sealed_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed.data(), &sealed_size, plain.data(), plain.size(),
        associated.empty() ? nullptr : associated.data(), associated.size(), nullptr, nonce.data(),
        key.data());
    sealed.resize(static_cast<std::size_t>(sealed_size));
    return sealed;
}

std::optional<SecretBuffer> decrypt(std::span<const std::uint8_t> sealed,
                                    std::span<const std::uint8_t> associated,
                                    std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> key) {
    if (sealed.size() < tag_size || nonce.size() != nonce_size || key.size() != key_size)
        return std::nullopt;
    SecretBuffer plain(sealed.size() - tag_size);
    plain.resize(plain.capacity());
    unsigned long long plain_size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plain.data(), &plain_size, nullptr, sealed.data(), sealed.size(),
            associated.empty() ? nullptr : associated.data(), associated.size(), nonce.data(),
            key.data()) != 0)
        return std::nullopt;
    plain.resize(static_cast<std::size_t>(plain_size));
    return plain;
}

// MessagePack is what this program writes; the same structure as JSON is read too. Both with a
// nesting limit: the reader recurses per level, and a hostile export nested thousands deep would
// exhaust the stack before the secret is even tried.
std::optional<ordered_json> parse_export(std::span<const std::uint8_t> export_) {
    if (auto document = parse_msgpack_limited(export_))
        return document;
    return parse_ordered_json_limited(export_);
}

} // namespace

bool system_random(std::span<std::uint8_t> out) {
    if (!sodium_ready())
        return false;
    // An empty batch has no buffer, and libsodium takes no null pointer even for no bytes.
    if (out.empty())
        return true;
    randombytes_buf(out.data(), out.size());
    return true;
}

std::expected<StoreCipher, Error> StoreCipher::generate(const RandomFill& random) {
    SecretBuffer keys(cipher_keys_size);
    keys.resize(cipher_keys_size);
    if (!random(keys.mutable_bytes()))
        return std::unexpected(Error::make(ErrorKind::store_io, "no randomness for the cipher"));
    return StoreCipher(std::move(keys));
}

StoreCipher StoreCipher::from_keys(SecretBuffer keys) {
    return StoreCipher(std::move(keys));
}

std::expected<std::vector<std::uint8_t>, Error>
StoreCipher::seal(std::span<const std::uint8_t> plain, std::span<const std::uint8_t> associated,
                  const RandomFill& random) const {
    if (keys_.size() != cipher_keys_size)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "cipher keys not 64 bytes"));
    std::vector<std::uint8_t> nonce(nonce_size);
    if (!sodium_ready() || !random(nonce))
        return std::unexpected(Error::make(ErrorKind::store_io, "no randomness for a nonce"));
    auto sealed = encrypt(plain, associated, nonce, encryption_key());
    nonce.insert(nonce.end(), sealed.begin(), sealed.end());
    return nonce;
}

std::optional<SecretBuffer> StoreCipher::open(std::span<const std::uint8_t> sealed,
                                              std::span<const std::uint8_t> associated) const {
    if (keys_.size() != cipher_keys_size || sealed.size() < nonce_size || !sodium_ready())
        return std::nullopt;
    return decrypt(sealed.subspan(nonce_size), associated, sealed.first(nonce_size),
                   encryption_key());
}

std::optional<KeyHash> StoreCipher::keyed_hash(std::string_view text) const {
    if (keys_.size() != cipher_keys_size || !sodium_ready())
        return std::nullopt;
    KeyHash hash{};
    const auto seed = mac_key_seed();
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       seed.data(), seed.size());
    return hash;
}

std::optional<SecretBuffer> StoreCipher::derived_key(std::string_view purpose) const {
    if (keys_.size() != cipher_keys_size || !sodium_ready())
        return std::nullopt;
    // Keyed by the encryption key, not the MAC seed that keys the column hashes: a derived key
    // can never equal the stored hash of some row's key.
    SecretBuffer key(32);
    key.resize(32);
    const auto encryption = encryption_key();
    crypto_generichash(key.data(), key.size(),
                       reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(),
                       encryption.data(), encryption.size());
    return key;
}

std::expected<std::vector<std::uint8_t>, Error> export_store_cipher(const StoreCipher& cipher,
                                                                    const SecretBuffer& secret,
                                                                    const RandomFill& random) {
    if (cipher.key_bytes().size() != cipher_keys_size)
        return std::unexpected(Error::make(ErrorKind::invalid_input, "cipher keys not 64 bytes"));
    std::vector<std::uint8_t> salt(salt_size);
    std::vector<std::uint8_t> nonce(nonce_size);
    if (!sodium_ready() || !random(salt) || !random(nonce))
        return std::unexpected(Error::make(ErrorKind::store_io, "no randomness for the export"));
    auto key = derive_key(secret, salt, store_cipher_kdf_rounds);
    if (!key)
        return std::unexpected(Error::make(ErrorKind::store_io, "key derivation failed"));
    // The keys are encrypted straight from the cipher's own buffer: no plain copy to wipe.
    auto sealed_keys = encrypt(cipher.key_bytes(), {}, nonce, key->bytes());

    try {
        ordered_json kdf;
        kdf["rounds"] = store_cipher_kdf_rounds;
        kdf["kdf_salt"] = salt;
        ordered_json ciphertext;
        ciphertext["nonce"] = nonce;
        ciphertext["ciphertext"] = sealed_keys;
        ordered_json document;
        document["kdf_info"][std::string(kdf_variant)] = std::move(kdf);
        document["ciphertext_info"][std::string(cipher_variant)] = std::move(ciphertext);
        return ordered_json::to_msgpack(document);
    } catch (const std::exception&) {
        return std::unexpected(Error::make(ErrorKind::store_io, "export not written"));
    }
}

std::expected<StoreCipher, Error> import_store_cipher(std::span<const std::uint8_t> export_,
                                                      const SecretBuffer& secret) {
    const auto unreadable = [](const char* why) {
        return std::unexpected(Error::make(ErrorKind::store_damaged, why));
    };
    if (!sodium_ready())
        return std::unexpected(Error::make(ErrorKind::store_io, "libsodium not initialised"));
    const auto document = parse_export(export_);
    if (!document)
        return unreadable("cipher export is neither MessagePack nor JSON");

    // Only the passphrase derivation is ours to read: the other variants name ways of exporting
    // that never come with a passphrase.
    const ordered_json* kdf_info = json_member(*document, "kdf_info");
    const ordered_json* kdf = kdf_info ? variant(*kdf_info, kdf_variant) : nullptr;
    const ordered_json* ciphertext_info = json_member(*document, "ciphertext_info");
    const ordered_json* sealed =
        ciphertext_info ? variant(*ciphertext_info, cipher_variant) : nullptr;
    if (kdf == nullptr || sealed == nullptr)
        return unreadable("cipher export of another kind");
    const ordered_json* rounds_value = json_member(*kdf, "rounds");
    const ordered_json* salt_value = json_member(*kdf, "kdf_salt");
    const ordered_json* nonce_value = json_member(*sealed, "nonce");
    const ordered_json* keys_value = json_member(*sealed, "ciphertext");
    if (!rounds_value || !salt_value || !nonce_value || !keys_value)
        return unreadable("cipher export lacks a field");
    auto rounds = json_unsigned(*rounds_value);
    auto salt = json_byte_array(*salt_value, salt_size);
    auto nonce = json_byte_array(*nonce_value, nonce_size);
    auto sealed_keys = json_byte_array(*keys_value);
    if (!salt || !nonce || !sealed_keys)
        return unreadable("cipher export has a malformed field");
    if (!rounds || *rounds < 1 || *rounds > store_cipher_max_kdf_rounds)
        return unreadable("cipher export's round count is out of bounds");

    auto key = derive_key(secret, *salt, static_cast<std::uint32_t>(*rounds));
    if (!key)
        return std::unexpected(Error::make(ErrorKind::store_io, "key derivation failed"));
    auto keys = decrypt(*sealed_keys, {}, *nonce, key->bytes());
    if (!keys)
        return std::unexpected(Error::make(ErrorKind::wrong_secret, "cipher keys do not decrypt"));
    if (keys->size() != cipher_keys_size)
        return unreadable("cipher export holds keys of the wrong size");
    return StoreCipher::from_keys(std::move(*keys));
}

} // namespace pomeli::mx
