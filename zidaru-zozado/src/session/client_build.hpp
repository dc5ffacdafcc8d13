// Turning an account store and its store secret into the account's client: the checks on the
// account directory, the client over its four encrypted stores with the engine's HTTP client,
// and starting its event cache.
#pragma once

#include "matrix-client/src/core/secret_buffer.hpp"
#include "matrix-client/src/http/url.hpp"
#include "matrix-client/src/store/store_set.hpp"
#include "zidaru-zozado/src/profile/account_store.hpp"
#include "zidaru-zozado/src/worker/worker_runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

namespace pomeli::mx {
class Client;
class HttpClient;
} // namespace pomeli::mx

namespace pomeli::engine {

// Why a restore failed; new sign-ins report the same causes through their own details.
enum class RestoreFailure : std::uint8_t {
    http_client = 0,   // the session's HTTP client could not be built
    wrong_session = 4, // whoami named another user or device, or no device
    client_gone = 5,
    unknown_token = 6, // the server no longer knows the stored session
    local = 7,         // sealed file, stored record, directory, stores or event cache
    // The two local failures that the account's other files prove are damage, not a wrong
    // secret: the secret opens the stores' export but not the sealed session, or the crypto store
    // is damaged while the secret opens the others'. Neither can be made again from the server.
    damaged_session = 8,
    damaged_crypto = 9,
};

inline constexpr std::chrono::seconds client_request_timeout{10};

// Whether the stores may be opened in `dir`: a private (0700), canonical, absolute directory
// holding only plain files.
bool account_dir_usable(const std::filesystem::path& dir);

// The client over the stores of `store`'s directory, opened under `secret` (copied before the
// first suspension). Key derivation runs on the runtime's blocking pool. Fails with `local`
// when the directory is not a private (0700), canonical, absolute directory holding only plain
// files, or when the client or its stores cannot be built.
asio::awaitable<std::expected<std::shared_ptr<mx::Client>, RestoreFailure>>
build_sdk_client(const mx::SecretBuffer& secret, const AccountStore& store, mx::Url homeserver,
                 std::shared_ptr<mx::HttpClient> http, const WorkerRuntime& runtime,
                 std::optional<mx::StoreKey> key = std::nullopt);

// Starts the client's event cache: 255 on success, 7 when the client is gone or shut down.
std::uint8_t subscribe_event_cache(const std::shared_ptr<mx::Client>& client);

} // namespace pomeli::engine
