// The key recovery phase that follows a new sign-in with keyring protection: the signed-in
// session is held while the sign-in view offers to enter the account's recovery key, to create
// recovery, or to go on without it.
#pragma once

#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/signin_messages.hpp"
#include "zidaru-zozado/src/session/account_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace pomeli::engine {

// Recovery keys outside these lengths are refused without asking the server.
inline constexpr std::size_t min_recovery_key_bytes = 1;
inline constexpr std::size_t max_recovery_key_bytes = 1024;
// The whole recovery with a key, first sync included.
inline constexpr std::chrono::seconds recovery_deadline{40};
// Room key downloads after a recovery: how many at once, and how long each may take.
inline constexpr std::size_t room_backup_downloads = 8;
inline constexpr std::chrono::seconds room_backup_limit{10};

// Creating recovery may take this long before it is abandoned (whatever it made stays).
inline constexpr std::chrono::seconds recovery_setup_deadline{60};

// Why recovery was not created.
enum class CreateRecoveryCode : std::uint8_t {
    recovery_exists = 1,    // secret storage and a key backup are there: enter the key instead
    partial_recovery = 2,   // only one of them is there; it is left as it is
    foreign_identity = 3,   // the account's identity has private keys this device does not hold
    needs_confirmation = 4, // the server asks for user-interactive authentication
    no_key_backup = 5,      // the server offers no key backup
    request_failed = 6,     // a request to the server failed, or this device's keys are unknown
    other = 8,
};

// Checks that the account has no recovery yet and that no identity of it would be replaced,
// then creates the identity where needed, a key backup and secret storage with a new recovery
// key; the key's text.
boost::asio::awaitable<std::expected<mx::SecretBuffer, CreateRecoveryCode>>
create_recovery(std::shared_ptr<mx::Client> client);

// Downloads each room's keys from the key backup, `room_backup_downloads` at a time, each within
// `per_room`; the number of downloads that failed or ran out of time.
boost::asio::awaitable<std::size_t> wait_for_backups(std::shared_ptr<mx::Client> client,
                                                     std::vector<std::string> room_ids,
                                                     std::chrono::milliseconds per_room);

// Announces the phase (stage 5), then serves requests until the user finishes (stage 9) or a
// recovery succeeds: the session is returned. Sign-in and unlock requests are dropped unanswered.
// The view gone: the session is destroyed and the failure is 11.
boost::asio::awaitable<SignInResult<AccountSession>>
run_key_recovery(AccountSession session, ChannelReceiver<SignInRequest>& requests,
                 ChannelSender<SignInEvent>& events,
                 ChannelSender<RecoverySetupResult>& setup_results);

} // namespace pomeli::engine
