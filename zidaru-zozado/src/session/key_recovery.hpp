// The key recovery phase that follows a new sign-in with keyring protection: the signed-in
// session is held while the sign-in view offers to enter the account's recovery key, to create
// recovery, or to go on without it.
#pragma once

#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/signin_messages.hpp"
#include "zidaru-zozado/src/session/account_session.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>

namespace pomeli::engine {

// Recovery keys outside these lengths are refused without asking the server.
inline constexpr std::size_t min_recovery_key_bytes = 1;
inline constexpr std::size_t max_recovery_key_bytes = 1024;

// Announces the phase (stage 5), then serves requests until the user finishes (stage 9) or a
// recovery succeeds: the session is returned. Sign-in and unlock requests are dropped unanswered.
// The view gone: the session is destroyed and the failure is 11.
boost::asio::awaitable<SignInResult<AccountSession>>
run_key_recovery(AccountSession session, ChannelReceiver<SignInRequest>& requests,
                 ChannelSender<SignInEvent>& events,
                 ChannelSender<RecoverySetupResult>& setup_results);

} // namespace pomeli::engine
