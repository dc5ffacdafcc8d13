// Recovery with a recovery key typed in the sign-in view, followed by one short sync of the room
// list: the account's secrets come back from secret storage, its key backup must be enabled
// afterwards, and the first sync is best effort.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace pomeli::mx {
class Client;
class SecretBuffer;
struct Error;
} // namespace pomeli::mx

namespace pomeli::engine {

// The result codes of a recovery.
enum class SyncRecoveryCode : std::uint8_t {
    recovered = 0xff,       // and the first sync has run, or could not be run
    failed = 1,             // any other failure
    backup_not_enabled = 6, // the secrets came back but the key backup is not enabled
    key_not_accepted = 8,   // the key does not decode or does not fit the secret storage
    unreachable = 9,        // a request to the homeserver failed
    no_secret_storage = 10, // the account has no default secret storage key
};

// The code a recovery failure of the client library stands for.
SyncRecoveryCode recovery_code_of(const mx::Error& error);

// How long the first sync waits for the room list to load.
inline constexpr std::chrono::seconds first_sync_wait{30};

// Recovers with `recovery_key` (1 to 1024 bytes, checked and wiped by the caller), checks that
// backups are enabled, then runs one sync service until the all-rooms list has loaded or
// `wait` passed, and stops it. Holds nothing between calls; the caller bounds the whole.
boost::asio::awaitable<SyncRecoveryCode>
start_sync_and_recovery(std::shared_ptr<mx::Client> client, const mx::SecretBuffer& recovery_key,
                        std::chrono::milliseconds wait = first_sync_wait);

} // namespace pomeli::engine
