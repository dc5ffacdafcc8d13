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
