// The engine's side of the sign-in window: the start record of a sign-in worker and the view's
// ends of its three channels, and the account session start that opens the profile root, tells
// the view what to ask for, and serves its requests until an account is signed in or unlocked.
#pragma once

#include "matrix-domain/src/room_key.hpp"
#include "zidaru-zozado/src/channel/channel.hpp"
#include "zidaru-zozado/src/channel/signin_messages.hpp"
#include "zidaru-zozado/src/profile/protection_key.hpp"
#include "zidaru-zozado/src/session/account_session.hpp"
#include "zidaru-zozado/src/session/signin_request.hpp"
#include "zidaru-zozado/src/worker/worker_runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace pomeli::engine {

inline constexpr std::chrono::seconds signin_keyring_read_timeout{10};
inline constexpr std::uint64_t signin_channel_capacity = 1;

// The start record of a sign-in worker.
struct StartParams {
    std::filesystem::path profile_root;
    std::optional<TrustRoot> trust_root;
    std::chrono::steady_clock::duration keyring_timeout = signin_keyring_read_timeout;
    ChannelSender<SignInEvent> events;
    ChannelSender<RecoverySetupResult> setup_results;
    ChannelReceiver<SignInRequest> requests;
    std::shared_ptr<const ProtectionKeySource> key_source;
    // The local account ID (the catalog entry's) that the session's messages will carry.
    domain::AccountId account_id = 0;
    // For a profile the catalog has no entry for yet: registers the signed-in user and gives
    // the entry's ID, which the session's messages then carry instead. Called once, on the
    // blocking pool, when the sign-in ends with a session.
    std::function<std::optional<domain::AccountId>(const std::string& user_id)> name_account;
};

// The sign-in view's ends of the same three channels.
struct SignInLink {
    ChannelSender<SignInRequest> requests;
    ChannelReceiver<SignInEvent> events;
    ChannelReceiver<RecoverySetupResult> setup_results;
};

// Makes the three channels (capacity 1 each) and splits their ends between the view and the
// worker's start record.
std::pair<SignInLink, StartParams>
backend_launch_state(std::filesystem::path profile_root, std::optional<TrustRoot> trust_root,
                     std::shared_ptr<const ProtectionKeySource> key_source);

// Runs the sign-in to its end: the session, or the failure that ended it (a failed event was
// sent for a profile root that would not open; 11 when the view is gone). The profile root is
// closed on every way out; the channel ends go with `params`.
asio::awaitable<SignInResult<AccountSession>> start_account_session(StartParams params,
                                                                    const WorkerRuntime& runtime);

// What the avatar loader is made of: shares of the client and of the account's avatar files,
// and the runtime it fetches on.
struct SessionParts {
    std::shared_ptr<mx::Client> client;
    std::shared_ptr<AvatarFiles> avatars;
    asio::any_io_executor executor;
};

// Nothing when the session holds no client (signed out) or no avatar files.
std::optional<SessionParts> session_parts(const AccountSession& session,
                                          asio::any_io_executor executor);

} // namespace pomeli::engine
