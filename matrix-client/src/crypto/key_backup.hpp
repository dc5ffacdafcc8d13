// Server-side key backup `m.megolm_backup.v1.curve25519-aes-sha2`: the backup's Curve25519 key
// pair, room keys encrypted to its public key and decrypted with its private one, the backup
// versions on the server, uploading the inbound sessions the backup lacks, and restoring a room's
// keys or all of them. The private key lives sealed in the crypto store, never elsewhere on disk.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/crypto/megolm_decryption.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {

class Client;
class CryptoStore;
struct DeviceKeys;
struct SessionDataFields;

inline constexpr std::string_view backup_algorithm = "m.megolm_backup.v1.curve25519-aes-sha2";

class BackupDecryptionKey {
  public:
    // key_backup for a key that is not 32 bytes.
    static std::expected<BackupDecryptionKey, Error> from_bytes(std::span<const std::uint8_t> key);
    // The secret as secret storage holds it: the key in base64.
    static std::expected<BackupDecryptionKey, Error> from_base64(std::string_view text);
    static std::expected<BackupDecryptionKey, Error> generate();

    const std::string& public_key() const { return public_key_; }
    SecretBuffer to_base64() const;

    // The plaintext of one `session_data`; key_backup when it is malformed or does not
    // decrypt under this key.
    std::expected<SecretBuffer, Error> decrypt(const nlohmann::json& session_data) const;
    // The same for many, as read from the backup's answer; nothing where one fails or has no
    // fields.
    std::vector<std::optional<SecretBuffer>>
    decrypt_all(std::span<const SessionDataFields* const> session_data) const;

  private:
    BackupDecryptionKey(SecretBuffer key, std::string public_key)
        : private_key_(std::move(key)), public_key_(std::move(public_key)) {}
    SecretBuffer private_key_;
    std::string public_key_;
};

// `session_data` ({ephemeral, ciphertext, mac}) of `plaintext` for the backup's public key.
std::expected<nlohmann::json, Error> encrypt_for_backup(std::string_view public_key,
                                                        std::span<const std::uint8_t> plaintext);

// A backup version as the server describes it.
struct BackupVersion {
    std::string version;
    std::string algorithm;
    nlohmann::json auth_data;
    std::uint64_t count = 0;
    std::string etag;
};

// Whether the auth data carries a valid signature of `user_id`'s device among `devices` (our own
// devices, this one included).
bool backup_signed_by_device(const nlohmann::json& auth_data, std::string_view user_id,
                             const std::vector<DeviceKeys>& devices);
// Whether `key` is the one the version encrypts to: the algorithm is ours and the public key
// matches. A key the user brought (or secret storage gave) makes the backup trusted.
bool backup_matches_key(const BackupVersion& version, const BackupDecryptionKey& key);

// GET /room_keys/version: the latest version, nothing when the account has none.
boost::asio::awaitable<std::expected<std::optional<BackupVersion>, Error>>
latest_backup_version(Client& client);

// The backup this device writes to and restores from, as the crypto store keeps it.
struct EnabledBackup {
    std::string version;
    BackupDecryptionKey key;
};
std::expected<std::optional<EnabledBackup>, Error> load_enabled_backup(const CryptoStore& store);
std::expected<void, Error> save_enabled_backup(CryptoStore& store, const EnabledBackup& backup);
std::expected<void, Error> forget_enabled_backup(CryptoStore& store);

// Whether this device has a backup enabled. Failures: the store's.
std::expected<bool, Error> backups_enabled(Client& client);

// Enables the account's latest backup with `key`; its version. key_backup when there is none,
// or it is of another algorithm, or `key` is not its key. A version new to this device gets every
// inbound session queued for upload.
boost::asio::awaitable<std::expected<std::string, Error>>
enable_backup_with_key(Client& client, BackupDecryptionKey key);

// A new backup version with a fresh key, its auth data signed by this device, enabled at once.
boost::asio::awaitable<std::expected<EnabledBackup, Error>> create_backup_version(Client& client);

// Uploads every inbound session the enabled backup does not have yet, in batches; the number
// uploaded. Nothing to do without an enabled backup. A version that is no longer the latest
// disables the backup (key_backup). Failures: the network's, the store's.
boost::asio::awaitable<std::expected<std::size_t, Error>> upload_room_keys(Client& client);

// Restores from the enabled backup the keys of one room, or of every room when `room_id` is
// empty. Keys that do not decrypt or do not read are counted as refused. Failures: key_backup (no
// enabled backup, or a version gone), the network's, the store's.
boost::asio::awaitable<std::expected<RoomKeyImport, Error>>
download_room_keys(Client& client, std::string_view room_id = {});

} // namespace pomeli::mx
