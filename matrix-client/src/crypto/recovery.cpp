// Recovery: secret storage and key backup joined.
#include "matrix-client/src/crypto/recovery.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/key_backup.hpp"
#include "matrix-client/src/crypto/secret_storage.hpp"

// GCC 12 sees the coroutine frames' aligned allocation and sized delete as a mismatch; they are
// Asio's own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, Error>> recover_with_key(Client& client,
                                                             const SecretBuffer& recovery_key) {
    auto storage = co_await SecretStorage::open(client);
    if (!storage)
        co_return std::unexpected(std::move(storage.error()));
    if (auto unlocked = co_await storage->unlock(client, recovery_key); !unlocked)
        co_return unlocked;
    auto secret = co_await storage->read(client, backup_secret_name);
    if (!secret)
        co_return std::unexpected(std::move(secret.error()));
    // An account whose storage holds no backup key simply has no backup to enable.
    if (!*secret)
        co_return std::expected<void, Error>{};
    auto key = BackupDecryptionKey::from_base64((*secret)->view());
    (*secret)->clear();
    if (!key)
        co_return std::unexpected(
            Error::make(ErrorKind::secret_storage, "stored backup key does not read"));
    auto enabled = co_await enable_backup_with_key(client, std::move(*key));
    if (!enabled && enabled.error().kind != ErrorKind::key_backup)
        co_return std::unexpected(std::move(enabled.error()));
    co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<SecretBuffer, Error>> set_up_recovery(Client& client) {
    auto created = co_await SecretStorage::create(client);
    if (!created)
        co_return std::unexpected(std::move(created.error()));
    auto& [storage, recovery_key] = *created;
    auto backup = co_await create_backup_version(client);
    if (!backup)
        co_return std::unexpected(std::move(backup.error()));
    const auto secret = backup->key.to_base64();
    if (auto stored = co_await storage.write(client, backup_secret_name, secret.bytes()); !stored)
        co_return std::unexpected(std::move(stored.error()));
    co_return std::move(recovery_key);
}

} // namespace pomeli::mx
