// Recovery: secret storage, cross-signing and key backup joined.
#include "matrix-client/src/crypto/recovery.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/cross_signing.hpp"
#include "matrix-client/src/crypto/key_backup.hpp"
#include "matrix-client/src/crypto/secret_storage.hpp"

#include <array>
#include <utility>

// GCC 12 sees the coroutine frames' aligned allocation and sized delete as a mismatch; they are
// Asio's own matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::mx {

namespace asio = boost::asio;

namespace {

constexpr std::string_view master_secret = "m.cross_signing.master";
constexpr std::string_view self_signing_secret = "m.cross_signing.self_signing";
constexpr std::string_view user_signing_secret = "m.cross_signing.user_signing";

// Whatever of the three private keys the storage holds; an absent one stays empty.
asio::awaitable<std::expected<CrossSigningSecrets, Error>>
read_cross_signing_secrets(Client& client, SecretStorage& storage) {
    CrossSigningSecrets secrets;
    const std::array<std::pair<std::string_view, SecretBuffer*>, 3> wanted = {{
        {master_secret, &secrets.master},
        {self_signing_secret, &secrets.self_signing},
        {user_signing_secret, &secrets.user_signing},
    }};
    for (const auto& [name, into] : wanted) {
        auto secret = co_await storage.read(client, name);
        if (!secret)
            co_return std::unexpected(std::move(secret.error()));
        if (*secret)
            *into = std::move(**secret);
    }
    co_return secrets;
}

bool network_failure(const Error& error) {
    return error.kind == ErrorKind::transport || error.kind == ErrorKind::timeout ||
           error.kind == ErrorKind::http;
}

} // namespace

asio::awaitable<std::expected<void, Error>> recover_with_key(Client& client,
                                                             const SecretBuffer& recovery_key) {
    auto storage = co_await SecretStorage::open(client);
    if (!storage)
        co_return std::unexpected(std::move(storage.error()));
    if (auto unlocked = co_await storage->unlock(client, recovery_key); !unlocked)
        co_return unlocked;

    auto cross_signing = co_await read_cross_signing_secrets(client, *storage);
    if (!cross_signing)
        co_return std::unexpected(std::move(cross_signing.error()));
    if (!cross_signing->master.empty() || !cross_signing->self_signing.empty() ||
        !cross_signing->user_signing.empty()) {
        auto imported = co_await import_cross_signing_secrets(client, *cross_signing);
        // Keys that no longer make the published identity are left behind; the room keys are
        // still worth recovering.
        if (!imported && network_failure(imported.error()))
            co_return std::unexpected(std::move(imported.error()));
    }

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
    // The identity first: a server that wants authentication for it stops everything before
    // anything else is made.
    if (auto identity = co_await bootstrap_cross_signing(client); !identity)
        co_return std::unexpected(std::move(identity.error()));
    auto backup = co_await create_backup_version(client);
    if (!backup) {
        const auto& e = backup.error();
        // A server without the key backup endpoints does not know the path at all.
        if (e.kind == ErrorKind::http && e.errcode == "M_UNRECOGNIZED") {
            auto refused = Error::make(ErrorKind::key_backup, "the server offers no key backup");
            refused.http_status = e.http_status;
            refused.errcode = e.errcode;
            co_return std::unexpected(std::move(refused));
        }
        co_return std::unexpected(std::move(backup.error()));
    }
    auto created = co_await SecretStorage::create(client);
    if (!created)
        co_return std::unexpected(std::move(created.error()));
    auto& [storage, recovery_key] = *created;
    const auto secret = backup->key.to_base64();
    if (auto stored = co_await storage.write(client, backup_secret_name, secret.bytes()); !stored)
        co_return std::unexpected(std::move(stored.error()));
    auto cross_signing = export_cross_signing_secrets(client);
    if (!cross_signing)
        co_return std::unexpected(std::move(cross_signing.error()));
    if (*cross_signing) {
        const std::array<std::pair<std::string_view, const SecretBuffer*>, 3> secrets = {{
            {master_secret, &(*cross_signing)->master},
            {self_signing_secret, &(*cross_signing)->self_signing},
            {user_signing_secret, &(*cross_signing)->user_signing},
        }};
        for (const auto& [name, value] : secrets)
            if (auto stored = co_await storage.write(client, name, value->bytes()); !stored)
                co_return std::unexpected(std::move(stored.error()));
    }
    co_return std::move(recovery_key);
}

} // namespace pomeli::mx
