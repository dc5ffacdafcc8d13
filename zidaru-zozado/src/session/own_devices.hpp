// The signed-in user's own devices for the device dialogs: the list (which devices exist and
// whether each is verified comes from the crypto store, names and last sightings from the
// homeserver), this device, renaming it and removing another one with the account password.
// Engine-side only (it pulls in Asio).
#pragma once

#include "matrix-client/src/auth/devices.hpp"
#include "matrix-client/src/core/secret_buffer.hpp"
#include "zidaru-zozado/src/channel/device_messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pomeli::mx {
class Client;
}

namespace pomeli::engine {

// More other devices than this and the listing fails rather than show a list cut short.
inline constexpr std::size_t max_listed_devices = 128;

// The homeserver's device list; empty when it cannot be had.
boost::asio::awaitable<std::vector<mx::ServerDevice>> fetch_server_devices(mx::Client& client);

// The row of one device: the server's entry for it (byte-equal ID) adds the last sighting and a
// display name or address that is not blank.
DeviceRow build_device_row(std::string_view user_id, const std::vector<mx::ServerDevice>& server,
                           std::string_view device_id, bool verified);

// Seen devices first, the most recent first; the rest after them; ties by device ID.
void sort_device_rows(std::vector<DeviceRow>& rows);

// The other devices of the signed-in user, in display order: no_session (1), store_or_server
// (3) when the crypto store cannot be read, too_many_devices (8) past 128.
boost::asio::awaitable<std::expected<std::vector<DeviceRow>, DeviceFailure>>
list_own_devices(mx::Client* client);

// This device's row; nothing when it cannot be read.
boost::asio::awaitable<std::optional<DeviceRow>> this_device_row(mx::Client* client);

// Sets this device's display name (already checked): no_session (1), store_or_server (3).
boost::asio::awaitable<std::expected<void, DeviceFailure>> set_this_device_name(mx::Client* client,
                                                                                std::string name);

// Deletes another device of the user, first without authentication, then with the password for
// the challenge the server answered with: nothing on success, else why it did not happen. At
// most two requests; the password is wiped before this returns, whatever happened.
boost::asio::awaitable<std::optional<RemovalOutcome>>
remove_own_device(mx::Client* client, std::string device_id, mx::SecretBuffer password);

} // namespace pomeli::engine
