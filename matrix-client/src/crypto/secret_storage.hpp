// Secret storage `m.secret_storage.v1.aes-hmac-sha2`: the account's secrets (cross-signing keys,
// the key backup's decryption key) encrypted in its global account data under a key the user
// holds as a recovery key, or derives from a passphrase. The key is checked against its
// description (the MAC of 32 zero bytes) before any secret is read with it.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pomeli::mx {

class Client;

inline constexpr std::string_view secret_storage_algorithm = "m.secret_storage.v1.aes-hmac-sha2";
inline constexpr std::string_view default_key_event = "m.secret_storage.default_key";
inline constexpr std::string_view backup_secret_name = "m.megolm_backup.v1";

struct SecretStoragePassphrase {
    std::string salt;
    std::uint32_t iterations = 0;
    std::uint32_t bits = 256;
};

// `m.secret_storage.key.<key ID>` as read.
struct SecretStorageKeyInfo {
    std::string key_id;
    std::string algorithm;
    std::optional<std::string> iv;
    std::optional<std::string> mac;
    std::optional<SecretStoragePassphrase> passphrase;
};

// secret_storage for content that is no key description.
std::expected<SecretStorageKeyInfo, Error> read_key_description(std::string key_id,
                                                                const nlohmann::json& content);

// Whether `key` is the described one: its MAC of zeros matches (a description without one takes
// any key). recovery_key when it does not; secret_storage for an algorithm we do not know.
std::expected<void, Error> check_storage_key(const SecretStorageKeyInfo& info,
                                             const SecretBuffer& key);

// PBKDF2-HMAC-SHA-512 of the passphrase as the description says. recovery_key for parameters
// no key can come from (no iterations, a bit count that is not 256).
std::expected<SecretBuffer, Error> storage_key_from_passphrase(const SecretStoragePassphrase& info,
                                                               std::string_view passphrase);

// The description of a new key (algorithm, a fresh IV, the MAC of zeros).
std::expected<nlohmann::json, Error> describe_storage_key(const SecretBuffer& key);

// {"iv", "ciphertext", "mac"} of `secret` stored as `name` under `key`.
std::expected<nlohmann::json, Error> encrypt_secret(const SecretBuffer& key, std::string_view name,
                                                    std::span<const std::uint8_t> secret);
// The secret; secret_storage when the data is malformed or its MAC does not match.
std::expected<SecretBuffer, Error> decrypt_secret(const SecretBuffer& key, std::string_view name,
                                                  const nlohmann::json& encrypted);

// The account's secret storage opened with its default key.
class SecretStorage {
  public:
    // Reads the default key's ID and description from the account data. no_secret_storage when
    // there is no default key (or its description is gone); the network's failures.
    static boost::asio::awaitable<std::expected<SecretStorage, Error>> open(Client& client);

    // Whether the account has a default key at all; the network's failures.
    static boost::asio::awaitable<std::expected<bool, Error>> exists(Client& client);

    // Takes the key from a recovery key, or, when the account's key has a passphrase and the text
    // is no recovery key, from it as the passphrase (on the client's blocking pool). recovery_key
    // when neither opens the key.
    boost::asio::awaitable<std::expected<void, Error>> unlock(Client& client,
                                                              const SecretBuffer& text);

    // A secret stored under the default key; nothing when it is not stored there.
    // secret_storage when it is damaged.
    boost::asio::awaitable<std::expected<std::optional<SecretBuffer>, Error>>
    read(Client& client, std::string_view name);
    boost::asio::awaitable<std::expected<void, Error>> write(Client& client, std::string_view name,
                                                             std::span<const std::uint8_t> secret);

    const SecretStorageKeyInfo& info() const { return info_; }
    bool unlocked() const { return !key_.empty(); }

    // Makes a new default key with a fresh random key, stores its description and marks it the
    // default. Returns the storage unlocked and the key's recovery-key text.
    static boost::asio::awaitable<std::expected<std::pair<SecretStorage, SecretBuffer>, Error>>
    create(Client& client);

  private:
    explicit SecretStorage(SecretStorageKeyInfo info) : info_(std::move(info)) {}
    SecretStorageKeyInfo info_;
    SecretBuffer key_;
};

// GET and PUT of global account data with the client's session. A GET of a type the account does
// not have is nothing, not a failure.
boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, Error>>
get_account_data(Client& client, std::string_view type);
boost::asio::awaitable<std::expected<void, Error>>
put_account_data(Client& client, std::string_view type, nlohmann::json content);

} // namespace pomeli::mx
