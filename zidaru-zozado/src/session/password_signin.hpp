// One attempt at signing a new account into a profile root with a Matrix ID and password: the
// server checked, the account directory made and locked, the store secret obtained, the client
// built, logged in and checked, and the session sealed. A failed attempt leaves nothing behind:
// no device on the server, no directory, no keyring item.
#pragma once

#include "zidaru-zozado/src/profile/protection_key.hpp"
#include "zidaru-zozado/src/session/account_session.hpp"
#include "zidaru-zozado/src/session/signin_request.hpp"
#include "zidaru-zozado/src/worker/worker_runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace pomeli::engine {

inline constexpr std::string_view device_display_name = "Pomeli (Linux)";
inline constexpr std::chrono::seconds login_timeout{10};
// How long a failed attempt waits to log its new device out again before cleaning up.
inline constexpr std::chrono::seconds orphan_logout_timeout{5};
// Bound on each keyring call of an attempt: a prompt nobody answers must not hold it for good.
inline constexpr std::chrono::seconds signin_keyring_timeout{10};

// Details of code 15.
enum class SignInDetail : std::uint8_t {
    unconfirmed = 0,   // the login timed out, or the session check failed otherwise
    bad_user_id = 1,   // the user ID does not parse
    login_failed = 2,  // any other login failure
    forbidden = 3,     // M_FORBIDDEN: wrong user or password
    wrong_session = 4, // whoami named no device or another user
    client_gone = 5,   // the client or its session was gone after the login
    unknown_token = 6, // whoami answered M_UNKNOWN_TOKEN
    local = 7,         // secret too short, directory not empty, client, event cache, seal
};

// With a passphrase in the request and no key source, the passphrase protects the stores;
// without one and with a key source, a fresh key made by the source does; otherwise 13.
asio::awaitable<SignInResult<AccountSession>>
password_sign_in(NewAccountRequest request, std::shared_ptr<const ProtectionKeySource> key_source,
                 const WorkerRuntime& runtime);

} // namespace pomeli::engine
