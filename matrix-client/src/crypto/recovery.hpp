// Recovery of an account's secrets on a new device: the recovery key (or the passphrase it was
// made from) opens secret storage, whose key backup decryption key enables the account's backup
// here; and the other way round, recovery set up for an account that has none.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>

namespace pomeli::mx {

class Client;

// Opens the account's secret storage with `recovery_key`, takes the cross-signing keys stored
// there (those that still make the published identity) and enables the key backup with the
// decryption key stored there. A secret storage without a backup key, or a backup the key does not
// open, is no failure here: backups_enabled() says so afterwards. Failures: no_secret_storage,
// recovery_key (the text does not decode, or does not open the storage key), secret_storage (the
// stored backup key is damaged), the network's, the store's.
boost::asio::awaitable<std::expected<void, Error>>
recover_with_key(Client& client, const SecretBuffer& recovery_key);

// The account's cross-signing identity made (or finished) where it has none, a new backup version
// with every inbound session queued for it, and a new secret storage key marked the default with
// the backup's decryption key and the cross-signing keys stored under it. Returns the recovery
// key's text, to be shown once. Failures: a server that asks for authentication for the identity
// (needs_user_interactive_auth), key_backup for a server without key backups, invalid_input for
// an identity whose private keys this device does not hold, the network's, the store's.
boost::asio::awaitable<std::expected<SecretBuffer, Error>> set_up_recovery(Client& client);

} // namespace pomeli::mx
