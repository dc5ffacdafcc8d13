// The account's devices as the homeserver knows them: the list with where and when each was
// last seen, renaming one, and deleting devices behind user-interactive authentication with the
// account password.
#pragma once

#include "matrix-client/src/core/error.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace pomeli::mx {

class Client;

struct ServerDevice {
    std::string device_id;
    std::optional<std::string> display_name;
    std::optional<std::string> last_seen_ip;
    std::optional<std::uint64_t> last_seen_ts; // ms since the Unix epoch
};

// GET /v3/devices. Entries without a device ID are left out, members of the wrong type read as
// absent. Failures: invalid_input (no session), the network's, bad_response.
boost::asio::awaitable<std::expected<std::vector<ServerDevice>, Error>>
list_devices(Client& client);

// PUT /v3/devices/{deviceId} with the new display name.
boost::asio::awaitable<std::expected<void, Error>>
rename_device(Client& client, std::string device_id, std::string display_name);

// The password stage of user-interactive authentication, for the challenge's session.
struct PasswordStage {
    const SecretBuffer& password; // sent as it is, never trimmed
    std::string session;
};

// POST /v3/delete_devices, first with no authentication; a server that wants it fails with its
// challenge (Error::auth_challenge), and the call is made again with the password stage for
// that challenge's session. The password travels only in a wiping buffer. invalid_input, with
// nothing sent, for a password that is not UTF-8.
boost::asio::awaitable<std::expected<void, Error>>
delete_devices(Client& client, std::vector<std::string> device_ids,
               std::optional<PasswordStage> auth = std::nullopt);

// Whether the challenge offers a flow of exactly the one stage `m.login.password`.
bool offers_password_alone(const AuthChallenge& challenge);

} // namespace pomeli::mx
