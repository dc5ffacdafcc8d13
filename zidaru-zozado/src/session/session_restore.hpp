// Restoring a stored account: its sealed session record read back under the store secret, the
// client rebuilt over its stores, the session put back into it and checked with the server;
// and the whoami check that new sign-ins share.
#pragma once

#include "matrix-client/src/core/secret_buffer.hpp"
#include "zidaru-zozado/src/session/account_session.hpp"
#include "zidaru-zozado/src/session/client_build.hpp"
#include "zidaru-zozado/src/session/signin_request.hpp"
#include "zidaru-zozado/src/worker/worker_runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace pomeli::engine {

// How long a restore waits for the server's word on its session before going on without it.
inline constexpr std::chrono::seconds restore_check_timeout{3};

// Whom the server says a session belongs to.
struct SessionIdentity {
    std::string user_id;
    std::string device_id;
};

enum class VerifyFailure : std::uint8_t {
    other = 0,         // transport, time-out, any other server error
    no_device = 4,     // the answer names no device
    no_client = 5,     // there is no client to ask with
    unknown_token = 6, // M_UNKNOWN_TOKEN
};

// The Matrix whoami request through the client. No deadline of its own beyond the client's
// request time-out: the caller bounds it.
asio::awaitable<std::expected<SessionIdentity, VerifyFailure>>
verify_session(std::shared_ptr<mx::Client> client);

// The stored account's session with the given HTTP client. On failure the client, the store and
// its lock are released and the files are left as they are.
asio::awaitable<std::expected<AccountSession, RestoreFailure>>
restore_client(AccountStore store, const mx::SecretBuffer& secret,
               std::shared_ptr<mx::HttpClient> http, const WorkerRuntime& runtime);

// restore_client with an HTTP client that also trusts `trust_root`; http_client (0) when that
// client cannot be built.
asio::awaitable<std::expected<AccountSession, RestoreFailure>>
restore_with_trust_root(AccountStore store, const mx::SecretBuffer& secret,
                        std::span<const std::uint8_t> trust_root, const WorkerRuntime& runtime);

asio::awaitable<std::expected<AccountSession, RestoreFailure>>
restore_with_system_roots(AccountStore store, const mx::SecretBuffer& secret,
                          const WorkerRuntime& runtime);

// Opens the account store (8 when it cannot be) and restores it; a failed restore is 15 with
// the restore code as detail. The request's secret is wiped on every way out.
asio::awaitable<SignInResult<AccountSession>> restore_account_session(RestoreRequest request,
                                                                      const WorkerRuntime& runtime);

// The same on an account store the caller opened and holds locked already: 15 with the restore
// code as detail. The store and its lock go with a failure.
asio::awaitable<SignInResult<AccountSession>>
restore_opened_account(AccountStore store, RestoreRequest request, const WorkerRuntime& runtime);

} // namespace pomeli::engine
