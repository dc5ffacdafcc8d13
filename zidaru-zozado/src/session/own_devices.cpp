// Listing, naming and removing the user's own devices.
#include "zidaru-zozado/src/session/own_devices.hpp"

#include "matrix-client/src/client/client.hpp"
#include "matrix-client/src/crypto/cross_signing.hpp"
#include "matrix-client/src/crypto/device_trust.hpp"
#include "matrix-client/src/crypto/olm_machine.hpp"
#include "zidaru-zozado/src/session/verification_flow.hpp"

#include <algorithm>

// GCC 12 takes the coroutine frames of Asio's awaitables here for memory freed by the wrong
// operator delete; they are allocated and freed by the same frame class.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pomeli::engine {
namespace {

// Verified here, or else through cross-signing; a crypto store that cannot say is a failure of
// the listing, not a device shown as unverified.
std::expected<bool, DeviceFailure> verified(mx::Client& client, const mx::DeviceKeys& device) {
    auto answer = mx::device_trusted(client, device);
    if (!answer)
        return std::unexpected(DeviceFailure::store_or_server);
    return *answer;
}

// Puts this device's own keys in the form `verified` takes, so that this_device_row can check it
// the same way as the other devices.
mx::DeviceKeys this_device(const mx::OlmMachine& machine) {
    return {machine.user_id(),
            machine.device_id(),
            machine.curve25519_key(),
            machine.ed25519_key(),
            {},
            std::nullopt,
            true};
}

// Only an HTTP error with a Matrix error code says something specific: M_FORBIDDEN becomes
// wrong_password and another code, such as M_LIMIT_EXCEEDED, becomes matrix_error. A timeout or an
// HTTP error without a code becomes other.
RemovalOutcome matrix_failure(const mx::Error& error) {
    if (error.kind != mx::ErrorKind::http || error.errcode.empty())
        return RemovalOutcome::other;
    return error.errcode == "M_FORBIDDEN" ? RemovalOutcome::wrong_password
                                          : RemovalOutcome::matrix_error;
}

} // namespace

// A failed request gives an empty list, which callers cannot tell from a server that lists
// nothing. Their rows then lack name, address and last-seen time, but the devices are still shown.
boost::asio::awaitable<std::vector<mx::ServerDevice>> fetch_server_devices(mx::Client& client) {
    auto listing = mx::list_devices(client);
    auto devices = co_await std::move(listing);
    if (!devices)
        co_return std::vector<mx::ServerDevice>{};
    co_return std::move(*devices);
}

DeviceRow build_device_row(std::string_view user_id, const std::vector<mx::ServerDevice>& server,
                           std::string_view device_id, bool verified) {
    const auto entry = std::ranges::find(server, device_id, &mx::ServerDevice::device_id);
    // A device the crypto store knows but the server's list lacks still gets a row, with the
    // server's details left empty.
    if (entry == server.end())
        return make_device_row(std::nullopt, std::string(user_id), std::string(device_id),
                               std::nullopt, std::nullopt, verified);
    return make_device_row(entry->last_seen_ts, std::string(user_id), std::string(device_id),
                           entry->display_name, entry->last_seen_ip, verified);
}

// Most recently seen first, devices without a time last, ties by device id. Times of 100, none and
// 300 come out as 300, 100, none.
void sort_device_rows(std::vector<DeviceRow>& rows) {
    std::ranges::sort(rows, [](const DeviceRow& a, const DeviceRow& b) {
        // Settled first so that the dereferences below are valid: past this test both times are
        // present or both are absent, and two absent ones compare equal and fall through to the
        // id.
        if (a.last_seen.has_value() != b.last_seen.has_value())
            return a.last_seen.has_value();
        if (a.last_seen != b.last_seen)
            return *a.last_seen > *b.last_seen;
        return a.device_id < b.device_id;
    });
}

// The crypto store decides which devices are listed; the server's list, fetched once before the
// loop, only adds details. A single device whose trust cannot be read fails the whole listing.
boost::asio::awaitable<std::expected<std::vector<DeviceRow>, DeviceFailure>>
list_own_devices(mx::Client* client) {
    if (client == nullptr || client->session() == nullptr)
        co_return std::unexpected(DeviceFailure::no_session);
    auto machine = client->crypto();
    if (!machine)
        co_return std::unexpected(DeviceFailure::store_or_server);
    // Copied before the request below, since the session can go away while it is out.
    const std::string user_id = client->session()->user_id.str();
    auto devices = machine->devices_of(user_id);
    if (!devices)
        co_return std::unexpected(DeviceFailure::store_or_server);
    auto fetching = fetch_server_devices(*client);
    const auto server = co_await std::move(fetching);
    std::vector<DeviceRow> rows;
    for (const auto& device : *devices) {
        // This device is left out here; this_device_row builds its row.
        if (device.device_id == machine->device_id())
            continue;
        auto trusted = verified(*client, device);
        if (!trusted)
            co_return std::unexpected(trusted.error());
        // Tested before the row is added, so exactly max_listed_devices rows are allowed and one
        // more fails the listing instead of cutting it short.
        if (rows.size() == max_listed_devices)
            co_return std::unexpected(DeviceFailure::too_many_devices);
        rows.push_back(build_device_row(user_id, server, device.device_id, *trusted));
    }
    sort_device_rows(rows);
    co_return rows;
}

// No session, no crypto machine and an unreadable trust state all give an empty result without
// saying which. A failed server listing does not: the row then comes without the server's details.
boost::asio::awaitable<std::optional<DeviceRow>> this_device_row(mx::Client* client) {
    if (client == nullptr || client->session() == nullptr)
        co_return std::nullopt;
    auto machine = client->crypto();
    if (!machine)
        co_return std::nullopt;
    const auto device = this_device(*machine);
    auto fetching = fetch_server_devices(*client);
    const auto server = co_await std::move(fetching);
    auto trusted = verified(*client, device);
    if (!trusted)
        co_return std::nullopt;
    co_return build_device_row(device.user_id, server, device.device_id, *trusted);
}

boost::asio::awaitable<std::expected<void, DeviceFailure>> set_this_device_name(mx::Client* client,
                                                                                std::string name) {
    if (client == nullptr || client->session() == nullptr)
        co_return std::unexpected(DeviceFailure::no_session);
    // A copy, so the id stays valid if the session goes away during the request.
    const std::string device_id = client->session()->device_id;
    auto renaming = mx::rename_device(*client, device_id, std::move(name));
    auto renamed = co_await std::move(renaming);
    if (!renamed)
        co_return std::unexpected(DeviceFailure::store_or_server);
    co_return std::expected<void, DeviceFailure>{};
}

// An empty result means the device was removed; a value says why not. The first request carries no
// password and normally draws the server's authentication challenge; the second repeats it with
// the password and that challenge's session. If the first is accepted outright, the password is
// not used.
boost::asio::awaitable<std::optional<RemovalOutcome>>
remove_own_device(mx::Client* client, std::string device_id, mx::SecretBuffer password) {
    // Wiped on every way out, the early ones included.
    struct Wipe {
        // Refers to the coroutine's own parameter, which is destroyed after the locals, so it is
        // still valid when the destructor clears it.
        mx::SecretBuffer& secret;
        ~Wipe() { secret.clear(); }
    } wipe{password};
    if (client == nullptr || client->session() == nullptr)
        co_return RemovalOutcome::no_session;
    if (!device_id_acceptable(device_id))
        co_return RemovalOutcome::invalid_device_id;
    // Refused before a request is made; this function removes only the user's other devices.
    if (device_id == client->session()->device_id)
        co_return RemovalOutcome::this_device;
    // Kept now: a sign-out while a request is out takes the session away.
    std::vector<std::string> me;
    me.push_back(client->session()->user_id.str());

    std::vector<std::string> ids;
    ids.push_back(device_id);
    auto first_attempt = mx::delete_devices(*client, ids);
    auto first = co_await std::move(first_attempt);
    if (!first) {
        const auto& error = first.error();
        // An error that is not a challenge is final: there is nothing the password could answer.
        if (!mx::needs_user_interactive_auth(error))
            co_return matrix_failure(error);
        // The challenge is dereferenced on the strength of the test above. A server that wants a
        // further stage besides the password is refused here, before the password is sent.
        if (!mx::offers_password_alone(*error.auth_challenge))
            co_return RemovalOutcome::no_password_auth;
        auto second_attempt = mx::delete_devices(
            *client, ids, mx::PasswordStage{password, error.auth_challenge->session});
        auto second = co_await std::move(second_attempt);
        if (!second) {
            // Asked again after the password: the password was not the right one.
            if (mx::needs_user_interactive_auth(second.error()))
                co_return RemovalOutcome::wrong_password;
            co_return matrix_failure(second.error());
        }
    }
    // The deleted device leaves the crypto store now rather than at the next sync's news, so
    // the list that follows no longer shows it; a failure here only leaves it until then.
    if (auto machine = client->crypto()) {
        auto refreshing = machine->refresh_device_lists(std::move(me));
        co_await std::move(refreshing);
    }
    co_return std::nullopt;
}

} // namespace pomeli::engine
