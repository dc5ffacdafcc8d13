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

// Opens the account's secret storage with `recovery_key` and enables the key backup with the
// decryption key stored there. A secret storage without a backup key, or a backup the key does not
// open, is no failure here: backups_enabled() says so afterwards. Failures: no_secret_storage,
// recovery_key (the text does not decode, or does not open the storage key), secret_storage (the
// stored backup key is damaged), the network's, the store's.
boost::asio::awaitable<std::expected<void, Error>>
recover_with_key(Client& client, const SecretBuffer& recovery_key);

// A new secret storage key marked the default, a new backup version with its decryption key
// stored under it, and every inbound session queued for the backup. Returns the recovery key's
// text, to be shown once. Failures: the network's, the store's.
boost::asio::awaitable<std::expected<SecretBuffer, Error>> set_up_recovery(Client& client);

} // namespace pomeli::mx
